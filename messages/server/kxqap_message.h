// Aggregated data of a series: KXQAPMessage subscribes to, and brings snapshots and updates of,
// the aggregated values of a series, carried as one KXQAPAggregant or a map of them. Which
// members travel depends on the action code (and, for subscriptions, the subscribe code).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "messages/trading/series_id.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/object_holders.h"

namespace kx_core_ns {

// Known by its name on the wire: its class code is 0.
class KXQAPAggregant : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 0;
  ~KXQAPAggregant() override = default;

  KX_CLASS_IDENTITY(kClassCode, "KXQAPAggregant")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Drops the attachments and the value.
  void Clear() override {
    CoreClass::Clear();
    main_kxq = 0;
  }

  uint32_t main_kxq = 0;
  int32_t alg = 0;  // an AEnum_alg_t value, kept per aggregant

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("main_kxq", &KXQAPAggregant::main_kxq, kx_stream_ns::kPlain),
      kx_stream_ns::Member("alg", &KXQAPAggregant::alg, kx_stream_ns::kPlain));
};

// Aggregants by a signed 32-bit key: a count, then per entry in ascending key order the key
// (4 bytes) and the aggregant. Of two entries read with one key the later wins.
class KXQAPAggregantMap : public kx_stream_ns::HolderBase {
 public:
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  std::map<int32_t, KXQAPAggregant> entries;
};

class KXQAPMessage : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 259;
  // Action codes whose members depend on them.
  static constexpr int32_t kSubscribeAction = 2;
  static constexpr int32_t kUpdateAction = 3;
  static constexpr int32_t kSnapshotAction = 4;
  static constexpr int32_t kSnapshotMapAction = 8;
  static constexpr int32_t kResubscribeCode = 1;

  explicit KXQAPMessage(int32_t action = 0, int32_t subscribe = 0, int32_t resubscribe = 0)
      : action_code(action), subscribe_code(subscribe), resubscribe_code(resubscribe) {}
  KXQAPMessage(const KXQAPMessage&) = default;
  // Owned series and maps are copied, borrowed ones shared.
  KXQAPMessage& operator=(const KXQAPMessage&) = default;
  ~KXQAPMessage() override = default;

  KX_CLASS_IDENTITY(kClassCode, "KXQAPMessage")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Resets the subscribe and resubscribe codes, clears the update and the series and drops the
  // attachments; the other members keep their values.
  void Clear() override;

  int32_t action_code;       // an AEnum_action_code_t value
  int32_t subscribe_code;    // an AEnum_subscribe_code_t value
  int32_t resubscribe_code;  // an AEnum_resubscribe_code_t value
  uint32_t requestId = 0;
  std::string updates_subject;
  kx_stream_ns::PointerStreamable<SeriesID> series;
  uint32_t ltp = 0;
  KXQAPAggregant kxqap_update;
  kx_stream_ns::PointerStreamable<KXQAPAggregantMap> kxqap_db;
  bool bEOD = false;
  uint64_t seq = 0;
  // The exchange under which the series is sent (-1: its own); not sent.
  int32_t seriesExchId = -1;

 private:
  void StreamCodes(ObjectStream& s, int insert);
  void StreamSeries(ObjectStream& s, int insert);
  void StreamUpdate(ObjectStream& s, int insert);

  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::MemberRule(&KXQAPMessage::StreamCodes),
      kx_stream_ns::Member("requestId", &KXQAPMessage::requestId, kx_stream_ns::kPlain),
      kx_stream_ns::Member("updates_subject", &KXQAPMessage::updates_subject, kx_stream_ns::kText),
      kx_stream_ns::MemberRule(&KXQAPMessage::StreamSeries),
      kx_stream_ns::Member("ltp", &KXQAPMessage::ltp, kx_stream_ns::kPlain),
      kx_stream_ns::MemberRule(&KXQAPMessage::StreamUpdate),
      kx_stream_ns::Member("bEOD", &KXQAPMessage::bEOD, kx_stream_ns::kPlain),
      kx_stream_ns::Member("seq", &KXQAPMessage::seq, kx_stream_ns::kPlain));
};

}  // namespace kx_core_ns
