// Log-file paging: an administration client asks a server for the part of its log of the day
// that lies before the oldest line it shows (LogFileReq); the server answers with a train of
// LogFileReply messages, each one chunk of log text made of whole lines.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class LogFileReq : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 31;

  LogFileReq() = default;
  LogFileReq(const LogFileReq&) = default;
  LogFileReq& operator=(const LogFileReq&) = default;
  ~LogFileReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LogFileReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  char szLastReadLogMsg[512] = {};  // the oldest line the requester holds; empty at first
  int32_t iQuantity = 0;            // 512-byte blocks of log wanted before that line
  in_addr stIPAddress{};            // the server whose log is wanted

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szLastReadLogMsg", &LogFileReq::szLastReadLogMsg, kx_stream_ns::kChars),
      kx_stream_ns::Member("iQuantity", &LogFileReq::iQuantity, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stIPAddress", &LogFileReq::stIPAddress, kx_stream_ns::kNested));
};

class LogFileReply : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 87;

  LogFileReply() = default;
  LogFileReply(const LogFileReply&) = default;
  LogFileReply& operator=(const LogFileReply&) = default;
  ~LogFileReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "LogFileReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  char szLogfileEntry[1248] = {};  // whole lines, NUL-terminated unless all 1248 are used

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szLogfileEntry", &LogFileReply::szLogfileEntry, kx_stream_ns::kChars));
};

}  // namespace kx_core_ns
