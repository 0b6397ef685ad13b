/*
 * Answers a client's request for a page of the day's log. UploadLogFile checks the subject and
 * payload, opens the file named by TodaysLogFilePath, and lets the log-paging functions position
 * it and fill one reply at a time. The client sees a begin reply, the pieces and an end reply, all
 * carrying the request's id. Failures are logged here, and the result is 0 in every case.
 */
#include "server/log_upload.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>

#include "core/log/logger.h"
#include "core/sys/environment.h"
#include "messages/server/log_file_messages.h"
#include "platform/regular_file.h"
#include "server/log_paging.h"
#include "server/server_clock.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string TodaysLogFilePath() {
  // With no directory set the result is an empty path, which UploadLogFile takes as its cue to log
  // and stop.
  const char* directory = kx_coreutils_ns::GetLogfileDir();
  if (directory == nullptr || directory[0] == '\0') return {};
  const time_t seconds = static_cast<time_t>(GetServerClock().NowSeconds());
  tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  char path[260];
  // The directory is joined as it stands, with no separator added, so "/logs/" gives a name
  // starting "/logs/KX_".
  std::snprintf(path, sizeof path, "%s%s_%s.log", directory, "KX", date);
  return path;
}

int UploadLogFile(const kx_core_ns::Request& request, const char* replySubject,
                  kx_stream_ns::QELmSession& session) {
  if (replySubject == nullptr || replySubject[0] == '\0') return 0;
  const auto* query = request.PayloadAs<kx_core_ns::LogFileReq>();
  if (query == nullptr) return 0;
  kx_log::Logger& log = kx_log::GetDefaultLogger();
  const std::string path = TodaysLogFilePath();
  if (path.empty()) {
    log.Log(kx_log::kSeverityInfo, 10136702, "Could not find local Logfile directory");
    return 0;
  }
  // Read a line at a time, so the log's size bounds no memory; a FIFO or device in its place is
  // refused instead of holding the receive loop.
  kx_platform_ns::RegularFileRead opened = kx_platform_ns::RegularFileRead::kRead;
  const std::unique_ptr<FILE, FileCloser> file(
      kx_platform_ns::OpenRegularFileStream(path, std::numeric_limits<std::size_t>::max(), opened));
  // A null stream has two causes: any result but kNotOpened is a refusal logged with its reason,
  // while kNotOpened falls to the check below.
  if (!file && opened != kx_platform_ns::RegularFileRead::kNotOpened) {
    log.Log(kx_log::kSeverityError, 10136701, "Refused %s: %s", path.c_str(),
            kx_platform_ns::RegularFileReadText(opened));
    return 0;
  }
  if (!file) {
    log.Log(kx_log::kSeverityError, 10136703, "Could not open local Logfile: %s", path.c_str());
    return 0;
  }
  // The field need not be terminated: at most 511 characters are taken.
  char marker[512] = {};
  // The zero fill keeps marker[511] as the terminator. Paging compares whole lines including their
  // line break, so the marker must carry it too; an empty marker pages back from the end of the
  // file.
  std::memcpy(marker, query->szLastReadLogMsg, sizeof marker - 1);
  try {
    kx_stream_ns::QELmSender sender = session.CreateSender(replySubject);
    kx_core_ns::LogFileReply piece;  // outlives the reply that points at it
    kx_core_ns::Reply reply;
    reply.header.requestId = request.header.requestId;
    reply.header.trnCode = kx_stream_ns::KX_LOGFILE_BEGIN;
    sender.Send(reply);

    reply.header.trnCode = kx_stream_ns::KX_LOGFILE_REPLY;
    // The reply keeps pointing at piece, so each refill of szLogfileEntry changes what the next
    // Send carries.
    reply.SetPayload(&piece, false);
    int more = 0;
    // With lines of 100 characters a piece closes after eight of them (800 passes 736), so twenty
    // lines go out as 8, 8 and 4. When the marker is the file's first line, this returns 0 with
    // more clear and only begin and end are sent.
    if (ReadLogFileFrom(file.get(), piece.szLogfileEntry, marker, query->iQuantity, more) == 1)
      sender.Send(reply);
    while (ReadLogLines(file.get(), piece.szLogfileEntry, marker, more) == 1) sender.Send(reply);

    reply.header.trnCode = kx_stream_ns::KX_LOGFILE_END;
    sender.Send(reply);
  } catch (const kx_stream_ns::KXMException& e) {
    log.Log(kx_log::kSeverityError, 10136704, "KXMException: %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    log.Log(kx_log::kSeverityError, 10136705, "Exception: %s", e.what());
  }
  return 0;
}

}  // namespace kx_server_ns
