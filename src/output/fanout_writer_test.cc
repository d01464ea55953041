#include "output/fanout_writer.h"

#include <gtest/gtest.h>

#include "output/rotating_file.h"
#include "output/test_dir.h"

namespace output {
namespace {

// Records what it was given and answers with a fixed count and error.
class FakeWriter : public common::Writer {
 public:
  FakeWriter(std::string* received, size_t accept, const char* error)
      : received_(received), accept_(accept), error_(error) {}
  common::WriteResult Write(std::string_view bytes) override {
    received_->append(bytes);
    size_t written = std::min(accept_, bytes.size());
    if (error_ != nullptr) return {written, common::Status::Error(error_)};
    return {written, common::Status()};
  }

 private:
  std::string* received_;
  size_t accept_;
  const char* error_;
};

constexpr size_t kAll = static_cast<size_t>(-1);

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
    std::string first, second;
    std::vector<std::unique_ptr<common::Writer>> destinations;
    destinations.push_back(std::make_unique<FakeWriter>(&first, c.first.accept, c.first.error));
    destinations.push_back(std::make_unique<FakeWriter>(&second, c.second.accept, c.second.error));
    FanOutWriter writer(std::move(destinations));

    common::WriteResult result = writer.Write("line\n");

    EXPECT_EQ(first, "line\n") << c.name;
    EXPECT_EQ(second, "line\n") << c.name;
    EXPECT_EQ(result.written, c.written) << c.name;
    EXPECT_EQ(result.status.message(), c.error ? c.error : "") << c.name;
    EXPECT_EQ(result.status.ok(), c.error == nullptr) << c.name;
  }
}

TEST(FanOutWriterTest, ClosedStandardOutputStillFeedsTheFile) {
  TestDir dir;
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
  EXPECT_EQ(ReadFile(dir.Path("events.log")), "{\"n\":1}\n{\"n\":2}\n");
}

}  // namespace
}  // namespace output
