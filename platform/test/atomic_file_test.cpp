/*
 * Checks on real files that a replacement shows only after Commit, that an abandoned or failed one
 * leaves the target alone, and that the leftover cleanup removes nothing but old temporary files.
 * Each test works in a TempDir of its own. Temporary files are detected by counting directory
 * entries, so the expected counts must include every file and folder the test itself made.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kx_platform_ns {
namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::TempDir;
using kx_test::WriteText;

// Counts entries of every kind, folders included, but does not descend into them.
size_t FileCount(const TempDir& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++n;
  return n;
}

// Contents written in pieces (one larger than the buffer) replace the file and keep its mode.
TEST(AtomicFileReplacement, CommitReplacesTheFileWithWhatWasWrittenKeepingItsMode) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteText(path, "old");
  ::chmod(path.c_str(), 0640);
  const std::string large(200 * 1024, 'x');
  {
    // The inner scope destroys the object before the final count, so that count also covers what
    // its destructor leaves behind.
    AtomicFileReplacement file(path);
    ASSERT_TRUE(file.IsOpen());
    file.Stream() << "head " << 42 << '\n';
    file.Stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    EXPECT_EQ(ReadText(path), "old") << "nothing shows before the commit";
    EXPECT_TRUE(file.Commit());
  }
  EXPECT_EQ(ReadText(path), "head 42\n" + large);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0640 is neither 0600 nor the 0644 usual under umask 022, so a mode that came from a default
  // would be noticed.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FileCount(dir), 1u);
}

// Without a commit, or when the rename fails, the old file stays and no temporary file is left.
TEST(AtomicFileReplacement, UncommittedOrFailedReplacementLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteText(path, "old");
  {
    AtomicFileReplacement file(path);
    file.Stream() << "new";
  }
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(FileCount(dir), 1u);

  // A file cannot be renamed over a directory, which makes Commit fail although the contents were
  // written.
  const std::string directory = dir.File("taken");
  fs::create_directory(directory);
  AtomicFileReplacement onDirectory(directory);
  onDirectory.Stream() << "new";
  EXPECT_FALSE(onDirectory.Commit());
  EXPECT_TRUE(fs::is_directory(directory));
  // The two entries are "data" and "taken". onDirectory is still alive here, so the failed Commit
  // itself must have removed the temporary file.
  EXPECT_EQ(FileCount(dir), 2u);

  AtomicFileReplacement nowhere(dir.File("absent/data"));
  EXPECT_FALSE(nowhere.IsOpen());
  EXPECT_FALSE(nowhere.Commit());
}

TEST(AtomicFileReplacement, LeftoversOfEndedReplacementsAreRemovedAndNothingElse) {
  kx_test::TempDir dir;
  // The cutoff passed below is one minute after this time, that is 59 minutes ago: files set to
  // this time fall before it, files just written after it.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  } const cases[] = {
      {"KXTraders_UAT.dat.tmpAb3dE9", true, true},
      {"M1G1T1.rsk.tmp0je3bc", true, true},
      {"M1G1T1.rsk.tmp0je3bc", false, false},  // a replacement under way
      {"M1G1T1.rsk", true, false},
      {"notes.tmp", true, false},
      {"notes.tmp12345", true, false},
      {"notes.tmp1234567", true, false},
      {"notes.tmp12-456", true, false},
      {".tmpAbCdEf", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::WriteText(dir.Path() / c.name, "part");
    if (c.old) fs::last_write_time(dir.Path() / c.name, old);
    const std::vector<std::string> removed =
        RemoveLeftoverReplacements(dir.Path().string(), old + std::chrono::minutes(1));
    EXPECT_EQ(removed, c.removed ? std::vector<std::string>{c.name} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(dir.Path() / c.name), !c.removed);
    // Clears the files that were meant to stay, since the next case expects the returned list to
    // hold its own name at most.
    fs::remove(dir.Path() / c.name);
  }
  // The name fits and the age is sufficient, so only being a directory can keep this entry.
  fs::create_directory(dir.Path() / "folder.tmpAbCdEf");
  fs::last_write_time(dir.Path() / "folder.tmpAbCdEf", old);
  EXPECT_TRUE(
      RemoveLeftoverReplacements(dir.Path().string(), old + std::chrono::minutes(1)).empty());
  // A missing directory must give an empty list, not an exception.
  EXPECT_TRUE(RemoveLeftoverReplacements((dir.Path() / "absent").string(), old).empty());
}

}  // namespace
}  // namespace kx_platform_ns
