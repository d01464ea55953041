/*
 * Checks that a write reaches both destinations whatever the first one answers, and which result
 * the caller gets back. The first test scripts the answers of two recording writers; the second
 * puts a real rotating file behind a descriptor that can't be written.
 */
#include "output/fanout_writer.h"

#include <gtest/gtest.h>

#include "output/rotating_file.h"
#include "tests/support/files.h"
#include "tests/support/recording_writer.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

// The largest size_t, used to mean that no limit is set on the recorder.
constexpr size_t kAll = static_cast<size_t>(-1);

// The reported count and error come from the same destination. In "both fail" the second takes 2
// bytes, yet the result is 0 with "first"; in "short then error" the first takes 3 of 5 bytes
// without an error, and that outranks the second's explicit one.
TEST(FanOutWriterTest, EveryDestinationGetsEveryLineAndFirstFailureIsReported) {
  struct Destination {
    size_t accept;
    const char* error;
  };
  struct Case {
    const char* name;
    Destination first, second;
    size_t written;
    const char* error;  // nullptr: success
  } cases[] = {
      {"both take it", {kAll, nullptr}, {kAll, nullptr}, 5, nullptr},
      {"first fails",
       {0, "write /dev/stdout: bad file descriptor"},
       {kAll, nullptr},
       0,
       "write /dev/stdout: bad file descriptor"},
      {"second fails",
       {kAll, nullptr},
       {0, "can't open new logfile: x"},
       0,
       "can't open new logfile: x"},
      {"both fail", {0, "first"}, {2, "second"}, 0, "first"},
      {"short write", {3, nullptr}, {kAll, nullptr}, 3, "short write"},
      {"short then error", {3, nullptr}, {1, "second"}, 3, "short write"},
  };
  for (const Case& c : cases) {
    auto first = std::make_unique<test_support::RecordingWriter>();
    auto second = std::make_unique<test_support::RecordingWriter>();
    // Taken before ownership moves into the writer; they stay valid because the writer lives to
    // the end of the loop body.
    test_support::RecordingWriter* const recorders[] = {first.get(), second.get()};
    for (auto [recorder, destination] :
         {std::pair{recorders[0], c.first}, {recorders[1], c.second}}) {
      if (destination.accept != kAll) recorder->AcceptAtMost(destination.accept);
      if (destination.error != nullptr)
        recorder->FailWith(common::Status::Error(destination.error));
    }
    std::vector<std::unique_ptr<common::Writer>> destinations;
    // Pushed one by one because an initializer list would have to copy the unique_ptrs.
    destinations.push_back(std::move(first));
    destinations.push_back(std::move(second));
    FanOutWriter writer(std::move(destinations));

    common::WriteResult result = writer.Write("line\n");

    EXPECT_EQ(recorders[0]->writes().size(), 1u) << c.name;  // both offered the line
    EXPECT_EQ(recorders[1]->writes().size(), 1u) << c.name;
    EXPECT_EQ(result.written, c.written) << c.name;
    EXPECT_EQ(result.status.message(), c.error ? c.error : "") << c.name;
    EXPECT_EQ(result.status.ok(), c.error == nullptr) << c.name;
  }
}

TEST(FanOutWriterTest, ClosedStandardOutputStillFeedsTheFile) {
  test_support::TempDir dir;
  const int closed_fd = -1;  // never a valid descriptor, unlike a closed number that may be reused
  std::vector<std::unique_ptr<common::Writer>> destinations;
  destinations.push_back(std::make_unique<common::FdWriter>(closed_fd, "/dev/stdout"));
  destinations.push_back(std::make_unique<RotatingFile>(
      RotatingFile::Options{.path = dir.Path("events.log"), .max_megabytes = 1}));
  FanOutWriter writer(std::move(destinations));

  for (const char* line : {"{\"n\":1}\n", "{\"n\":2}\n"}) {
    common::WriteResult result = writer.Write(line);
    EXPECT_EQ(result.status.message(), "write /dev/stdout: bad file descriptor");
  }
  // The result carries only the first destination's error, so the content is what shows that the
  // file took both lines.
  EXPECT_EQ(test_support::ReadFileOrDie(dir.Path("events.log")), "{\"n\":1}\n{\"n\":2}\n");
}

}  // namespace
}  // namespace output
