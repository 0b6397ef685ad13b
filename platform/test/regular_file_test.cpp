#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/temp_dir.h"

namespace kx_platform_ns {
namespace {

namespace fs = std::filesystem;
using kx_test::ReadText;
using kx_test::TempDir;
using kx_test::WriteText;

constexpr std::size_t kLimit = 16;

// What can stand in a file's place; each makes it at `path` in `dir`.
struct Kind {
  const char* name;
  std::function<void(const TempDir& dir, const std::string& path)> make;
  RegularFileRead expected;
};

const Kind kKinds[] = {
    {"missing", [](const TempDir&, const std::string&) {}, RegularFileRead::kNotOpened},
    {"fifo", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     RegularFileRead::kNotRegular},
    {"directory", [](const TempDir&, const std::string& p) { fs::create_directory(p); },
     RegularFileRead::kNotRegular},
    {"symlink to a fifo",
     [](const TempDir& d, const std::string& p) {
       ASSERT_EQ(::mkfifo(d.File("pipe").c_str(), 0600), 0);
       fs::create_symlink(d.File("pipe"), p);
     },
     RegularFileRead::kNotRegular},
    {"device", [](const TempDir&, const std::string& p) { fs::create_symlink("/dev/zero", p); },
     RegularFileRead::kNotRegular},
    {"one byte over the limit",
     [](const TempDir&, const std::string& p) { WriteText(p, std::string(kLimit + 1, 'x')); },
     RegularFileRead::kTooLarge},
    {"sparse 2 GiB",
     [](const TempDir&, const std::string& p) {
       const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
       ::close(fd);
     },
     RegularFileRead::kTooLarge},
    {"at the limit",
     [](const TempDir&, const std::string& p) { WriteText(p, std::string(kLimit, 'x')); },
     RegularFileRead::kRead},
};

// Each kind is refused at once (a FIFO does not block) by the whole read and the stream open,
// and only a regular file within the limit is taken.
TEST(RegularFile, OnlyARegularFileWithinTheLimitIsOpenedAndNothingBlocks) {
  for (const Kind& kind : kKinds) {
    TempDir dir;
    const std::string path = dir.File("file");
    kind.make(dir, path);
    std::string text = "stale";
    EXPECT_EQ(ReadRegularFile(path, kLimit, text), kind.expected) << kind.name;
    EXPECT_EQ(text, kind.expected == RegularFileRead::kRead ? std::string(kLimit, 'x') : "")
        << kind.name;
    RegularFileRead result = RegularFileRead::kRead;
    std::FILE* file = OpenRegularFileStream(path, kLimit, result);
    EXPECT_EQ(result, kind.expected) << kind.name;
    EXPECT_EQ(file != nullptr, kind.expected == RegularFileRead::kRead) << kind.name;
    if (file != nullptr) {
      EXPECT_EQ(std::fgetc(file), 'x');
      std::fclose(file);
    }
  }
}

// An append-open takes a regular file of any size (or makes a missing one) and refuses a FIFO,
// whether or not a reader holds it, and a device, instead of blocking or writing into it.
TEST(RegularFile, AnAppendOpenRefusesWhatIsNotARegularFile) {
  TempDir dir;
  for (const Kind& kind : kKinds) {
    if (kind.expected == RegularFileRead::kTooLarge || kind.expected == RegularFileRead::kRead)
      continue;
    TempDir place;
    const std::string path = place.File("log");
    kind.make(place, path);
    bool notRegular = false;
    std::FILE* file = OpenRegularFileForAppend(path, true, &notRegular);
    const bool regular = kind.expected == RegularFileRead::kNotOpened;  // made afresh
    EXPECT_EQ(file != nullptr, regular) << kind.name;
    EXPECT_EQ(notRegular, !regular) << kind.name;
    if (file != nullptr) std::fclose(file);
  }
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  bool notRegular = false;
  EXPECT_EQ(OpenRegularFileForAppend(fifo, false, &notRegular), nullptr);
  EXPECT_TRUE(notRegular);
  ::close(reader);

  const std::string log = dir.File("existing");
  WriteText(log, "one\n");
  std::FILE* file = OpenRegularFileForAppend(log, false);
  ASSERT_NE(file, nullptr);
  std::fputs("two\n", file);
  std::fclose(file);
  EXPECT_EQ(ReadText(log), "one\ntwo\n");
}

}  // namespace
}  // namespace kx_platform_ns
