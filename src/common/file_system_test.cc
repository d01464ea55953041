/*
 * Exercises MakeDirectories and RenameNoReplace on real files in temporary directories, checking
 * modes, error texts and which names and contents are left on disk.
 */
#include "common/file_system.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

using test_support::ReadFileOrDie;
using test_support::WriteFileOrDie;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(MakeDirectoriesTest, MakesMissingParentsAndAcceptsWhatExists) {
  test_support::TempDir dir;
  // The mask is process-wide and limits the new modes: 022 takes nothing from 0750, while 077
  // would leave 0700.
  const mode_t saved_umask = umask(022);
  EXPECT_TRUE(MakeDirectories(dir.Path("a/b/c/"), 0750).ok());
  // An existing directory keeps its mode, so a/b is still 0750 below and does not become 0700.
  EXPECT_TRUE(MakeDirectories(dir.Path("a/b"), 0700).ok());
  umask(saved_umask);

  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir.Path(made)), 0750u) << made;
}

// For "file/sub/dir" the parents are tried from the bottom up until "file" itself turns out to be
// no directory, so the error names it and not the full path.
TEST(MakeDirectoriesTest, FileInTheWayIsNamedInTheError) {
  test_support::TempDir dir;
  WriteFileOrDie(dir.Path("file"), "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Path("file"), "mkdir " + dir.Path("file") + ": not a directory"},
      {dir.Path("file/sub/dir"), "mkdir " + dir.Path("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeDirectories(c.path, 0755).message(), c.error) << c.path;
  }
}

TEST(RenameNoReplaceTest, MovesOnlyToAFreeName) {
  test_support::TempDir dir;
  WriteFileOrDie(dir.Path("from"), "moved\n");
  WriteFileOrDie(dir.Path("taken"), "kept\n");

  EXPECT_EQ(RenameNoReplace(dir.Path("from"), dir.Path("taken")), EEXIST);
  EXPECT_EQ(ReadFileOrDie(dir.Path("taken")), "kept\n");
  EXPECT_EQ(ReadFileOrDie(dir.Path("from")), "moved\n");

  EXPECT_EQ(RenameNoReplace(dir.Path("from"), dir.Path("free")), 0);
  EXPECT_EQ(ReadFileOrDie(dir.Path("free")), "moved\n");
  // The source name is gone after the successful move, hence ENOENT.
  EXPECT_EQ(RenameNoReplace(dir.Path("from"), dir.Path("again")), ENOENT);
}

}  // namespace
}  // namespace common
