// Backward paging over a real log file, and the upload train a client receives over the daemon
// stand-in: chunk sizes, the marker, the tail, the end repeating the last chunk, and no train at
// all when the day's file is missing.
#include "server/log_upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "core/sys/environment.h"
#include "messages/server/log_file_messages.h"
#include "messaging/api/qelm_callback.h"
#include "server/log_paging.h"
#include "server/server_clock.h"
#include "server/test/server_test_support.h"
#include "stream/trn_code_values.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kx_server_ns::ReadLogFileFrom;
using kx_server_ns::ReadLogLines;

// Line i (from 0) padded with letters to `width` characters, line break included.
std::string Line(int i, size_t width = 100) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(width - 1, static_cast<char>('a' + i % 26));
  return line + "\n";
}

std::string Lines(int from, int to, size_t width = 100) {
  std::string text;
  for (int i = from; i < to; ++i) text += Line(i, width);
  return text;
}

// The chunks the upload would send for a file: ReadLogFileFrom's, then ReadLogLines' while 1.
std::vector<std::string> Chunks(const std::string& content, const std::string& marker, int blocks) {
  kx_test::TempDir dir;
  kx_test::WriteText(dir.File("log"), content);
  FILE* file = std::fopen(dir.File("log").c_str(), "r");
  EXPECT_NE(file, nullptr);
  std::vector<std::string> chunks;
  char text[kx_server_ns::kLogChunkCapacity] = {};
  int more = 0;
  if (ReadLogFileFrom(file, text, marker.c_str(), blocks, more) == 1) chunks.push_back(text);
  while (ReadLogLines(file, text, marker.c_str(), more) == 1) chunks.push_back(text);
  std::fclose(file);
  return chunks;
}

TEST(LogPaging, ChunksHoldWholeLinesBeforeTheMarkerOrTheEnd) {
  const std::string thirty = Lines(0, 30);  // 3000 bytes
  const struct {
    const char* name;
    std::string marker;
    int blocks;
    std::vector<std::string> chunks;
  } cases[] = {
      // More blocks than the file holds: from the first line, 8 lines pass 736 characters.
      {"whole file", "", 7, {Lines(0, 8), Lines(8, 16), Lines(16, 24), Lines(24, 30)}},
      // 1024 bytes before the end fall inside line 19: reading starts with line 20.
      {"two blocks from the end", "", 2, {Lines(20, 28), Lines(28, 30)}},
      {"no blocks", "", 0, {""}},
      {"marker is the first line", Line(0), 7, {}},
      // Not found: positioned relative to the end.
      {"marker absent", "no such line\n", 2, {Lines(20, 28), Lines(28, 30)}},
      // 512 bytes before the end of line 9 fall inside line 4.
      {"one block before a marker", Line(9), 1, {Lines(5, 9)}},
      {"more blocks than lie before the marker", Line(9), 20, {Lines(0, 8), Lines(8, 9)}},
      {"a negative count is none", "", -3, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Chunks(thirty, c.marker, c.blocks), c.chunks);
  }
}

TEST(LogPaging, CarriageReturnsAreReadAsTextModeAndLongLinesComeInPieces) {
  // CR LF lines match a marker with a bare line break and are sent with one.
  EXPECT_EQ(Chunks("one\r\ntwo\r\nthree\r\n", "three\n", 5),
            (std::vector<std::string>{"one\ntwo\n"}));
  // A 1500-character line comes as pieces of 511: the chunk passes 736 with the second piece.
  const std::string longLine = std::string(1500, 'x') + "\n";
  const std::vector<std::string> chunks = Chunks(longLine, "", 10);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string(1022, 'x'));
  EXPECT_EQ(chunks[1], std::string(478, 'x') + "\n");
}

// Replies to the upload, as a client sees them.
class ReplyRecorder : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  struct Seen {
    int32_t trnCode;
    int32_t requestId;
    bool hasText;
    std::string text;
  };
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender*, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* reply = dynamic_cast<kx_core_ns::Reply*>(object);
    if (!reply) return;
    const auto* piece = reply->PayloadAs<kx_core_ns::LogFileReply>();
    std::lock_guard<std::mutex> lock(m_lock);
    m_seen.push_back(
        {reply->header.trnCode, reply->header.requestId, piece != nullptr,
         piece ? std::string(piece->szLogfileEntry,
                             strnlen(piece->szLogfileEntry, sizeof piece->szLogfileEntry))
               : std::string()});
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

std::string g_logDir;
bool ReadLogDir(const char* key, std::string& out) {
  if (std::string(key) != "Cofrax.Core.LogfileDir") return false;
  out = g_logDir;
  return true;
}

class LogUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messaging.ready) << messaging.daemon.LogText();
    g_logDir = dir.Path().string();
    previous = kx_core_ns::SetSettingFunctions({&ReadLogDir, nullptr, nullptr});
    kx_coreutils_ns::ResetDirectoryCache();
    kx_server_ns::SetServerClock(&clock);
    subject = "KXTEST.LOGUPLOAD." + std::to_string(getpid());
    ASSERT_NE(messaging.session->CreateListener(subject, recorder).Entry(), nullptr);
  }
  void TearDown() override {
    recorder.CloseAndWait(true);
    kx_server_ns::SetServerClock(nullptr);
    kx_core_ns::SetSettingFunctions(previous);
    kx_coreutils_ns::ResetDirectoryCache();
  }

  // Asks for `blocks` before `marker` and waits for the end of the train.
  std::vector<ReplyRecorder::Seen> Upload(const std::string& marker, int blocks) {
    kx_core_ns::LogFileReq query;
    std::strncpy(query.szLastReadLogMsg, marker.c_str(), sizeof query.szLastReadLogMsg - 1);
    query.iQuantity = blocks;
    query.stIPAddress.s_addr = inet_addr("127.0.0.1");
    kx_core_ns::Request request(&query);
    request.header.trnCode = kx_stream_ns::KX_LOGFILE_REQUEST;
    request.header.requestId = 4711;
    const size_t before = recorder.All().size();
    EXPECT_EQ(kx_server_ns::UploadLogFile(request, subject.c_str(), *messaging.session), 0);
    kx_test::WaitUntil([&] {
      const auto all = recorder.All();
      return all.size() > before && all.back().trnCode == kx_stream_ns::KX_LOGFILE_END;
    });
    const auto all = recorder.All();
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  kx_server_test::MessagingFixture messaging;
  kx_test::TempDir dir;
  kx_core_ns::SettingFunctions previous;
  kx_server_ns::ManualServerClock clock;
  ReplyRecorder recorder;
  std::string subject;
};

TEST_F(LogUpload, TheTrainCarriesTheChunksAndTheEndRepeatsTheLast) {
  const std::string path = kx_server_ns::TodaysLogFilePath();
  ASSERT_EQ(path.rfind(g_logDir + "/KX_", 0), 0u) << path;
  kx_test::WriteText(path, Lines(0, 30));
  const auto train = Upload("", 7);
  ASSERT_EQ(train.size(), 6u);
  EXPECT_EQ(train.front().trnCode, kx_stream_ns::KX_LOGFILE_BEGIN);
  EXPECT_FALSE(train.front().hasText);
  const std::vector<std::string> expected = {Lines(0, 8), Lines(8, 16), Lines(16, 24),
                                             Lines(24, 30)};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(train[i + 1].trnCode, kx_stream_ns::KX_LOGFILE_REPLY);
    EXPECT_EQ(train[i + 1].text, expected[i]);
  }
  EXPECT_EQ(train.back().trnCode, kx_stream_ns::KX_LOGFILE_END);
  EXPECT_EQ(train.back().text, expected.back());
  for (const auto& seen : train) EXPECT_EQ(seen.requestId, 4711);

  // Paging back over a file of many buffers: chunks of whole lines, at most 1247 characters,
  // which together are the lines before the marker within the blocks asked for.
  kx_test::WriteText(path, Lines(0, 400, 61));
  const auto page = Upload(Line(300, 61), 20);  // 10240 bytes back fall inside line 133
  ASSERT_GE(page.size(), 3u);
  std::string joined;
  for (size_t i = 1; i + 1 < page.size(); ++i) {
    EXPECT_LE(page[i].text.size(), 1247u);
    EXPECT_EQ(page[i].text.back(), '\n');
    joined += page[i].text;
  }
  EXPECT_EQ(joined, Lines(134, 300, 61));

  // The first line as marker: begin and end only.
  const auto none = Upload(Line(0, 61), 3);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].trnCode, kx_stream_ns::KX_LOGFILE_BEGIN);
  EXPECT_EQ(none[1].text, "");
}

TEST_F(LogUpload, AMissingLogFileOrAFifoInItsPlaceSendsNothing) {
  const std::string path = kx_server_ns::TodaysLogFilePath();
  kx_core_ns::LogFileReq query;
  kx_core_ns::Request request(&query);
  // A FIFO is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(kx_server_ns::UploadLogFile(request, subject.c_str(), *messaging.session), 0);
  // A text of its own under a number of its own: 10136703 is the missing file's.
  EXPECT_TRUE(kx_server_test::CapturedLogs::Instance().WaitFor(" | 10136701 | Refused " + path +
                                                               ": not a regular file"));
  std::filesystem::remove(path);
  EXPECT_EQ(kx_server_ns::UploadLogFile(request, subject.c_str(), *messaging.session), 0);
  EXPECT_TRUE(kx_server_test::CapturedLogs::Instance().WaitFor(
      " | 10136703 | Could not open local Logfile: " + path));
  // Nothing was sent: a later train is the first thing the client sees.
  kx_test::WriteText(path, Lines(0, 2));
  const auto train = Upload("", 1);
  ASSERT_FALSE(train.empty());
  EXPECT_EQ(train.front().trnCode, kx_stream_ns::KX_LOGFILE_BEGIN);
  EXPECT_EQ(recorder.All().size(), train.size());
}

}  // namespace
