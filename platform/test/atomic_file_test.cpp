#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace kx_platform_ns {
namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::TempDir;
using kx_test::WriteText;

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

  const std::string directory = dir.File("taken");
  fs::create_directory(directory);
  AtomicFileReplacement onDirectory(directory);
  onDirectory.Stream() << "new";
  EXPECT_FALSE(onDirectory.Commit());
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(FileCount(dir), 2u);

  AtomicFileReplacement nowhere(dir.File("absent/data"));
  EXPECT_FALSE(nowhere.IsOpen());
  EXPECT_FALSE(nowhere.Commit());
}

}  // namespace
}  // namespace kx_platform_ns
