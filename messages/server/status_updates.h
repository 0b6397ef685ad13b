// Small status messages that the server decodes but never builds: an exchange connection's
// login state and services (ExchangeStatus), a wide-area link's state and routing addresses
// (WanStatusReply and its list), an exchange's clock beside the gateway's (TimeUpdate) and a
// process's keep-alive (KeepAlive).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class ExchangeStatus : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 89;
  static constexpr size_t kServiceSlots = 54;

  ExchangeStatus() : bService(kServiceSlots, 0) {}
  ExchangeStatus(const ExchangeStatus&) = default;
  ExchangeStatus& operator=(const ExchangeStatus&) = default;
  ~ExchangeStatus() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ExchangeStatus")
  // "bIsLoggedIn", then "bService" as a count and 4-byte flags; a read takes as many flags as
  // the count says.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t bIsLoggedIn = 0;        // 0 or 1
  std::vector<int32_t> bService;  // one flag per service slot

 private:
  void StreamServices(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("bIsLoggedIn", &ExchangeStatus::bIsLoggedIn, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&ExchangeStatus::StreamServices));
};

class WanStatusReply : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 91;

  WanStatusReply() = default;
  WanStatusReply(const WanStatusReply&) = default;
  WanStatusReply& operator=(const WanStatusReply&) = default;
  ~WanStatusReply() override = default;

  KX_CLASS_IDENTITY(kClassCode, "WanStatusReply")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t iStatus = 0;
  int32_t iBandwidth = 0;
  in_addr stPrimary{};
  in_addr stSecondary{};
  in_addr stTertiary{};
  in_addr stInnerProxy{};
  in_addr stOuterProxy{};
  in_addr stWanRouterIP{};

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("iStatus", &WanStatusReply::iStatus, kx_stream_ns::kPlain),
      kx_stream_ns::Member("iBandwidth", &WanStatusReply::iBandwidth, kx_stream_ns::kPlain),
      kx_stream_ns::Member("stPrimary", &WanStatusReply::stPrimary, kx_stream_ns::kNested),
      kx_stream_ns::Member("stSecondary", &WanStatusReply::stSecondary, kx_stream_ns::kNested),
      kx_stream_ns::Member("stTertiary", &WanStatusReply::stTertiary, kx_stream_ns::kNested),
      kx_stream_ns::Member("stInnerProxy", &WanStatusReply::stInnerProxy, kx_stream_ns::kNested),
      kx_stream_ns::Member("stOuterProxy", &WanStatusReply::stOuterProxy, kx_stream_ns::kNested),
      kx_stream_ns::Member("stWanRouterIP", &WanStatusReply::stWanRouterIP, kx_stream_ns::kNested));
};

class SAR_WanStatusReply : public SAR_Array<WanStatusReply> {
 public:
  static constexpr uint16_t kClassCode = 131;
  explicit SAR_WanStatusReply(uint32_t count = 50) : SAR_Array<WanStatusReply>(count) {}
  ~SAR_WanStatusReply() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_WanStatusReply")
};

class TimeUpdate : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 257;

  TimeUpdate() = default;
  TimeUpdate(const TimeUpdate&) = default;
  TimeUpdate& operator=(const TimeUpdate&) = default;
  ~TimeUpdate() override = default;

  KX_CLASS_IDENTITY(kClassCode, "TimeUpdate")
  // "mExchId", then the nine fields of each time from "tm_sec" to "tm_isdst", each named with
  // its time's prefix ("mExTime.tm_sec").
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t mExchId = 0;
  std::tm mExTime{};  // the exchange's clock
  std::tm mGWTime{};  // the gateway's clock

 private:
  void StreamTimes(ObjectStream& s, int insert);
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("mExchId", &TimeUpdate::mExchId, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&TimeUpdate::StreamTimes));
};

class KeepAlive : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 501;

  KeepAlive() = default;
  KeepAlive(const KeepAlive&) = default;
  KeepAlive& operator=(const KeepAlive&) = default;
  ~KeepAlive() override = default;

  KX_CLASS_IDENTITY(kClassCode, "KeepAlive")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t exchange = 0;
  int32_t service = 0;
  int32_t pid = 0;
  in_addr ipAddr{};

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("exchange", &KeepAlive::exchange, kx_stream_ns::kPlain),
      kx_stream_ns::Member("service", &KeepAlive::service, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pid", &KeepAlive::pid, kx_stream_ns::kPlain),
      kx_stream_ns::Member("ipAddr", &KeepAlive::ipAddr, kx_stream_ns::kNested));
};

}  // namespace kx_core_ns
