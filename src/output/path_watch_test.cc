#include "output/path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

using AtPath = PathWatch::AtPath;

class PathWatchTest : public ::testing::Test {
 protected:
  // Opens the file at path and watches it, past the look that a new watch
  // always asks for.
  void OpenAndWatch() {
    file_.reset(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    struct stat info;
    ASSERT_EQ(fstat(file_.get(), &info), 0);
    watch_.Watch(file_.get(), info);
    ASSERT_TRUE(watch_.MayHaveChanged());
    ASSERT_EQ(watch_.LookAt(path_), AtPath::kOpenFile);
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_.Path("events.log");
  common::UniqueFd file_;
  PathWatch watch_;
};

// The point of the watch: lines written to a file that keeps its name cost
// no look-up of the path.
TEST_F(PathWatchTest, QuietFileAsksForNoLook) {
  OpenAndWatch();
  for (int line = 0; line < 3; ++line) {
    ASSERT_EQ(write(file_.get(), "line\n", 5), 5);
    EXPECT_FALSE(watch_.MayHaveChanged()) << line;
  }
}

TEST_F(PathWatchTest, EveryWayOfLosingTheNameIsNoticed) {
  struct Case {
    std::string name;
    std::function<void()> act;
    AtPath found;
  } cases[] = {
      {"removed", [&] { unlink(path_.c_str()); }, AtPath::kNothing},
      {"moved away", [&] { rename(path_.c_str(), dir_.Path("moved").c_str()); }, AtPath::kNothing},
      {"replaced by a rename over it",
       [&] {
         test_support::WriteFileOrDie(dir_.Path("other"), "");
         rename(dir_.Path("other").c_str(), path_.c_str());
       },
       AtPath::kAnotherFile},
      // A new link changes the link count too: the path is looked at, and
      // still names the file.
      {"linked elsewhere", [&] { link(path_.c_str(), dir_.Path("link").c_str()); },
       AtPath::kOpenFile},
  };
  for (const Case& c : cases) {
    unlink(path_.c_str());
    watch_ = PathWatch();  // without the notices of the case before
    OpenAndWatch();
    EXPECT_FALSE(watch_.MayHaveChanged()) << c.name;
    c.act();
    EXPECT_TRUE(watch_.MayHaveChanged()) << c.name;
    EXPECT_EQ(watch_.LookAt(path_), c.found) << c.name;
  }
}

TEST_F(PathWatchTest, WithoutAWatchEveryLineLooks) {
  OpenAndWatch();
  watch_.Unwatch();
  EXPECT_TRUE(watch_.MayHaveChanged());
  EXPECT_TRUE(watch_.MayHaveChanged());
}

}  // namespace
}  // namespace output
