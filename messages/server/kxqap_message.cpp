// Aggregated-data messages: their conditional members, the aggregant map and the series sent
// under another exchange.
#include "messages/server/kxqap_message.h"

#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Streams subscriptions, snapshots and updates of aggregated data. The member table of the message
// runs in order and calls three rules that decide, from codes already handled, which members
// travel. The action code must therefore stay first: the update rule near the end depends on it.
// Writer and reader run the same tests, which keeps them in step.
const StreamableRegistration<KXQAPAggregant> kRegisterAggregant(KXQAPAggregant::kClassCode,
                                                                "KXQAPAggregant");
const PooledRegistration<KXQAPMessage> kRegisterMessage(KXQAPMessage::kClassCode, "KXQAPMessage");
const PayloadCopyRegistration<KXQAPMessage> kCopyMessage(KXQAPMessage::kClassCode);

}  // namespace

ObjectStream& KXQAPAggregant::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

ObjectStream& KXQAPAggregantMap::Stream(ObjectStream& s, int insert) {
  s.Comment("map: ");
  if (insert) {
    s.InsertCompressed("size", static_cast<uint32_t>(entries.size()));
    for (auto& [key, aggregant] : entries) {
      s.Comment("(assoc entry)");
      s.Insert("(first)", key);
      s.InsertObject("(second)", aggregant);
    }
    return s;
  }
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  // Old entries go first, so the result holds only what was read.
  entries.clear();
  for (uint32_t i = 0; i < count; ++i) {
    int32_t key = 0;
    s.Extract("(first)", key);
    s.ExtractObject("(second)", entries[key]);
  }
  return s;
}

ObjectStream& KXQAPMessage::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The conditions test the values already written or read.
void KXQAPMessage::StreamCodes(ObjectStream& s, int insert) {
  StreamMember(s, insert, "action_code", action_code, kPlain);
  // Action 2 with subscribe code 1 carries all three codes, action 2 with another subscribe code
  // carries two, and action 3 carries just the action code.
  if (action_code != kSubscribeAction) return;
  StreamMember(s, insert, "subscribe_code", subscribe_code, kPlain);
  if (subscribe_code == kResubscribeCode)
    StreamMember(s, insert, "resubscribe_code", resubscribe_code, kPlain);
}

// A series written under another exchange goes as a copy carrying that exchange, so the
// message's own series stays as it is.
void KXQAPMessage::StreamSeries(ObjectStream& s, int insert) {
  if (!insert) {
    s.ExtractObject("series", series);
    // Remembers the exchange that was read, so sending the message on unchanged takes the plain
    // branch below.
    seriesExchId = series.Get()->prod.srs_exch_id;
    return;
  }
  // A message without a series gets a default one here, since the exchange comparison dereferences
  // it.
  if (!series.Get()) series.Reset(new SeriesID());
  if (seriesExchId == -1 || seriesExchId == series.Get()->prod.srs_exch_id) {
    s.InsertNamedObject("series", series);
    return;
  }
  SeriesID renamed(*series.Get());
  renamed.prod.srs_exch_id = seriesExchId;
  // The holder points at the local copy, so it must not be used beyond this call.
  PointerStreamable<SeriesID> borrowed(&renamed);
  s.InsertNamedObject("srs", borrowed);
}

void KXQAPMessage::StreamUpdate(ObjectStream& s, int insert) {
  // Action 3 brings the single aggregant, 4 and 8 bring the map, and other actions bring neither.
  if (action_code == kUpdateAction) StreamMember(s, insert, "kxqap_update", kxqap_update, kNested);
  if (action_code == kSnapshotAction || action_code == kSnapshotMapAction)
    StreamMember(s, insert, "kxqap_db", kxqap_db, kNested);
}

void KXQAPMessage::Clear() {
  subscribe_code = 0;
  resubscribe_code = 0;
  // Resets the value but not alg. The message's seriesExchId also survives, so set it anew when
  // reusing the object for another series.
  kxqap_update.Clear();
  series.Clear();
  CoreClass::Clear();
}

}  // namespace kx_core_ns
