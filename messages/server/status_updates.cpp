// Exchange and link status, time update and keep-alive: their named forms.
#include "messages/server/status_updates.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<ExchangeStatus> kRegisterExchangeStatus(
    ExchangeStatus::kClassCode, "ExchangeStatus");
const kx_core_ns::PayloadCopyRegistration<ExchangeStatus> kCopyExchangeStatus(
    ExchangeStatus::kClassCode);
const kx_stream_ns::StreamableRegistration<WanStatusReply> kRegisterWanStatus(
    WanStatusReply::kClassCode, "WanStatusReply");
const kx_stream_ns::StreamableRegistration<SAR_WanStatusReply> kRegisterWanList(
    SAR_WanStatusReply::kClassCode, "SAR_WanStatusReply");
const kx_core_ns::PayloadCopyRegistration<SAR_WanStatusReply> kCopyWanStatusReplyList(
    SAR_WanStatusReply::kClassCode);
const kx_stream_ns::StreamableRegistration<TimeUpdate> kRegisterTimeUpdate(TimeUpdate::kClassCode,
                                                                           "TimeUpdate");
const kx_stream_ns::StreamableRegistration<KeepAlive> kRegisterKeepAlive(KeepAlive::kClassCode,
                                                                         "KeepAlive");

// The fields of a broken-down time in wire order, with their names under each prefix.
constexpr int std::tm::*kTimeFields[] = {&std::tm::tm_sec,  &std::tm::tm_min,  &std::tm::tm_hour,
                                         &std::tm::tm_mday, &std::tm::tm_mon,  &std::tm::tm_year,
                                         &std::tm::tm_wday, &std::tm::tm_yday, &std::tm::tm_isdst};
constexpr const char* kExTimeNames[] = {"mExTime.tm_sec",  "mExTime.tm_min",  "mExTime.tm_hour",
                                        "mExTime.tm_mday", "mExTime.tm_mon",  "mExTime.tm_year",
                                        "mExTime.tm_wday", "mExTime.tm_yday", "mExTime.tm_isdst"};
constexpr const char* kGWTimeNames[] = {"mGWTime.tm_sec",  "mGWTime.tm_min",  "mGWTime.tm_hour",
                                        "mGWTime.tm_mday", "mGWTime.tm_mon",  "mGWTime.tm_year",
                                        "mGWTime.tm_wday", "mGWTime.tm_yday", "mGWTime.tm_isdst"};

void StreamTime(kx_stream_ns::ObjectStream& s, int insert, std::tm& time,
                const char* const (&names)[9]) {
  for (size_t i = 0; i < 9; ++i) {
    int32_t value = time.*kTimeFields[i];
    kx_stream_ns::StreamMember(s, insert, names[i], value, kx_stream_ns::kPlain);
    time.*kTimeFields[i] = value;
  }
}

}  // namespace

kx_stream_ns::ObjectStream& ExchangeStatus::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void ExchangeStatus::StreamServices(ObjectStream& s, int insert) {
  if (insert) s.Comment("bService array follows:");
  StreamMember(s, insert, "bService", bService, kx_stream_ns::kSequence);
}

kx_stream_ns::ObjectStream& WanStatusReply::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

kx_stream_ns::ObjectStream& TimeUpdate::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void TimeUpdate::StreamTimes(ObjectStream& s, int insert) {
  StreamTime(s, insert, mExTime, kExTimeNames);
  StreamTime(s, insert, mGWTime, kGWTimeNames);
}

kx_stream_ns::ObjectStream& KeepAlive::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
