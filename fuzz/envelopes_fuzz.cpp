// Fuzz target for the envelopes and arrays: arbitrary bytes are read through the class registry
// on every back end (buffer, block chain, protocol) as requests, replies and carriers whose
// payloads are streamed arrays (of records, of bytes, of pointer and stored holders) and nested
// pouches, and as the trading-data classes (products, series, positions with their routing part,
// routing identities). What decodes is written again, read back and written once more: the
// encodings must agree across back ends and runs, and a copy of a decoded envelope, or an
// assigned copy of a trading-data object, must write the same bytes. Inputs that start with the
// fast header of a trading-data class are also read in the fast form, written and read again.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "fuzz/stream_fuzz_harness.h"
#include "messages/trading/bof_rec.h"
#include "messages/trading/fill.h"
#include "messages/trading/identity_routing_table.h"
#include "messages/trading/order.h"
#include "messages/trading/order_start.h"
#include "messages/trading/order_status.h"
#include "messages/trading/position.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "messages/trading/session_id.h"
#include "messages/trading/tick_price.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_price.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/sar_lc_records.h"
#include "risk/trader_db.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"
#include "stream/array_members.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/members.h"
#include "stream/object_holders.h"
#include "stream/object_stream.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"

using namespace kx_stream_ns;
using kx_core_ns::BlindCarrier;
using kx_core_ns::BlindCarrierMessage;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_core_ns::SAR_Array;

namespace {

// A list record: attachments, a raw id, a short name and a text.
struct FzRecord : CoreClass {
  int32_t id = 0;
  char name[8] = {};
  std::string text;
  KX_CLASS_IDENTITY(60101, "FzRecord")
  static constexpr auto kMembers =
      MemberList(Member("id", &FzRecord::id, kPlain), Member("name", &FzRecord::name, kChars),
                 Member("text", &FzRecord::text, kText));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

class SAR_FzRecord : public SAR_Array<FzRecord> {
 public:
  explicit SAR_FzRecord(uint32_t count = 5) : SAR_Array<FzRecord>(count) {}
  KX_CLASS_IDENTITY(60103, "SAR_FzRecord")
};

// (Stored holders go in FzPrices, always with an object: an empty one writes nothing.)
using FzHeld = PointerStreamable<FzRecord>;
class SAR_FzHeld : public SAR_Array<FzHeld> {
 public:
  explicit SAR_FzHeld(uint32_t count = 5) : SAR_Array<FzHeld>(count) {}
  KX_CLASS_IDENTITY(60105, "SAR_FzHeld")
};

// A fixed array of three records, a growable array whose count the message keeps and a record
// kept with its encoding.
struct FzPrices : CoreClass {
  FzRecord fixed[3];
  int32_t count = 0;
  GrowableArray<FzRecord> prices{2};
  StoredStreamable<FzRecord> stored{new FzRecord};
  KX_CLASS_IDENTITY(60107, "FzPrices")
  // The growable array's count is kept by the message: a rule between the members.
  void StreamPrices(ObjectStream& s, int insert) { prices.Stream(s, insert, count); }
  static constexpr auto kMembers =
      MemberList(Member("fixed", &FzPrices::fixed, kElements), MemberRule(&FzPrices::StreamPrices),
                 Member("stored", &FzPrices::stored, kNested));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

const StreamableRegistration<FzRecord> kRecord(60101, "FzRecord");
const StreamableRegistration<SAR_FzRecord> kRecords(60103, "SAR_FzRecord");
const StreamableRegistration<SAR_FzHeld> kHeld(60105, "SAR_FzHeld");
const StreamableRegistration<FzPrices> kPrices(60107, "FzPrices");

using kx_stream_fuzz::Bytes;
using kx_stream_fuzz::Encode;

// For a trading-data object of class T: `encoded` read into a new object, an assigned copy of
// that (which keeps the extension bytes), written. A write may change the object it writes (a
// transfer vector held from a read goes out once), so the copy is taken of what was read.
template <typename T>
bool EncodeAssigned(Streamable& object, const Bytes& encoded, Bytes& out) {
  if (!dynamic_cast<T*>(&object)) return false;
  T read;
  try {
    NTLSStorage::FastStreamBuffer view(encoded.data(), static_cast<uint32_t>(encoded.size()));
    ObjectStream s(view, false);
    s.ExtractObject("object", read);
  } catch (const std::runtime_error&) {
    kx_stream_fuzz::Fail("what was written does not read back");
  }
  T assigned;
  assigned = read;
  out = Encode(assigned);
  return true;
}

// A copy of a decoded envelope or trading-data object, written.
Bytes EncodeCopy(Streamable& object, const Bytes& encoded) {
  Bytes assigned;
  if (EncodeAssigned<kx_core_ns::ProdID>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::TickPrice>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::SeriesID>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::Position>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::SessionId>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::RoutingDataAsADataMember>(object, encoded, assigned) ||
      EncodeAssigned<kx_orders_and_fills_ns::IdentityRoutingTable>(object, encoded, assigned) ||
      // Orders, fills, order status, back-office records, start and synchronisation messages.
      EncodeAssigned<kx_core_ns::Order>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::SAR_Order>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::Fill>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::FillModificationUserData>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::FillStatus>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::OrderStatus>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::Giveup>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::BofRec>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::SAR_BofRec>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::DownloadOrderBlock>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::DownloadBofRecBlock>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::OrderStart>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::FillStart>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::FillSeqReqWithKey>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::FillSyncComplete>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::OrderReq>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::BofPosInquiryReq>(object, encoded, assigned) ||
      EncodeAssigned<kx_core_ns::CrossOrder>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderLimit>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCExchTraderLimitList>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCProductLimitList>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCTraderLimit>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TrdLimitDel>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderDB>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderDBStream>(object, encoded, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCPrice>(object, encoded, assigned))
    return assigned;
  if (auto* r = dynamic_cast<Request*>(&object)) {
    Request copy(*r);
    Request assigned;
    assigned = *r;
    const Bytes a = Encode(copy);
    if (Encode(assigned) != a) return {};
    return a;
  }
  if (auto* r = dynamic_cast<Reply*>(&object)) {
    Reply copy(*r);
    return Encode(copy);
  }
  if (auto* m = dynamic_cast<BlindCarrierMessage*>(&object)) {
    BlindCarrierMessage copy(*m);
    return Encode(copy);
  }
  if (auto* c = dynamic_cast<BlindCarrier*>(&object)) {
    BlindCarrier copy(*c);
    return Encode(copy);
  }
  return Encode(object);
}

// A copy of a decoded envelope writes the same bytes as its source.
struct EnvelopeChecks : kx_stream_fuzz::NoChecks {
  void Check(Streamable& object, const Bytes& encoded) const {
    if (EncodeCopy(object, encoded) != encoded)
      kx_stream_fuzz::Fail("a copy writes other bytes than its source");
  }
};

// The classes with a fast form whose fast decoders are fuzzed.
bool HasFastForm(uint16_t code) {
  for (uint16_t c :
       {kx_core_ns::ProdID::kClassCode, kx_core_ns::TickPrice::kClassCode,
        kx_core_ns::SeriesID::kClassCode, kx_core_ns::Position::kClassCode,
        kx_core_ns::SessionId::kClassCode, kx_core_ns::RoutingDataAsADataMember::kClassCode,
        kx_orders_and_fills_ns::DownloadRoutingIdentity::kClassCode,
        kx_orders_and_fills_ns::IdentityRoutingTable::kClassCode,
        kx_deprecated_core_ns::TraderLimit::kClassCode,
        kx_deprecated_core_ns::LCExchTraderLimitList::kClassCode,
        kx_deprecated_core_ns::LCProductLimitList::kClassCode,
        kx_deprecated_core_ns::LCTraderLimit::kClassCode,
        kx_deprecated_core_ns::TrdLimitDel::kClassCode, kx_deprecated_core_ns::TraderDB::kClassCode,
        kx_deprecated_core_ns::TraderDBStream::kClassCode,
        kx_deprecated_core_ns::LCPrice::kClassCode,
        // Orders, fills and the start and synchronisation messages.
        kx_core_ns::Order::kClassCode, kx_core_ns::Fill::kClassCode,
        kx_core_ns::FillModificationUserData::kClassCode, kx_core_ns::FillStatus::kClassCode,
        kx_core_ns::OrderStart::kClassCode, kx_core_ns::FillStart::kClassCode,
        kx_core_ns::FillSeqReqWithKey::kClassCode, kx_core_ns::FillSyncComplete::kClassCode,
        kx_core_ns::OrderReq::kClassCode, kx_core_ns::BofPosInquiryReq::kClassCode,
        kx_core_ns::CrossOrder::kClassCode})
    if (c == code) return true;
  return false;
}

Bytes EncodeFast(Streamable& object) {
  NTLSStorage::FastStreamBuffer buf;
  FastInsertContext c(buf);
  object.InsertFaster(c);
  return Bytes(buf.data, buf.data + buf.length);
}

// Reads a fast form into a new object of `code` and writes it; false when the input is refused.
bool DecodeFast(uint16_t code, const uint8_t* data, size_t size, Bytes& written) {
  struct Created {
    Streamable* object;
    ~Created() { DestroyStreamable(object); }
  } created{CreateStreamable(VerClsId(code))};
  try {
    NTLSStorage::FastStreamBuffer view(data, static_cast<uint32_t>(size));
    StreamPrelude prelude;
    FastExtractContext c(view, &prelude);
    created.object->ExtractFaster(c);
  } catch (const std::runtime_error&) {
    return false;
  }
  written = EncodeFast(*created.object);
  return true;
}

// A fast form that decodes is written, read back and written again, unchanged.
void CheckFastRoundTrip(const uint8_t* data, size_t size) {
  if (size < 8 || size > 0xFFFFFFFFu) return;
  const auto code = static_cast<uint16_t>(data[4] | data[5] << 8);
  if (!HasFastForm(code)) return;
  Bytes first;
  if (!DecodeFast(code, data, size, first)) return;
  Bytes second;
  if (!DecodeFast(code, first.data(), first.size(), second))
    kx_stream_fuzz::Fail("a fast form written does not read back");
  if (second != first) kx_stream_fuzz::Fail("the second fast form differs from the first");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx_stream_fuzz::CheckRoundTrip(data, size, EnvelopeChecks{});
  CheckFastRoundTrip(data, size);
  return 0;
}

#ifdef KX_ENVELOPES_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
namespace {

using kx_stream_fuzz::SaveSeed;

FzRecord Record(int32_t id, const char* text) {
  FzRecord r;
  r.id = id;
  std::snprintf(r.name, sizeof r.name, "R%d", id);
  r.text = text;
  return r;
}

}  // namespace

void SaveMessageSeeds(const std::function<void(const char*, Streamable&)>& save);
void SaveMessageFastSeeds(const std::function<void(const char*, Streamable&)>& save);

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  SaveMessageSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, Encode(object)); });
  SaveMessageFastSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, EncodeFast(object)); });

  Request empty;
  SaveSeed(dir, "request_empty", Encode(empty));

  kx_core_ns::SAR_char chars(12);
  std::snprintf(chars.GetArray(), 12, "abc");
  Request withChars;
  withChars.SetPayload(&chars, true);
  withChars.header.trnCode = 18370;
  withChars.header.trnNumber = -1;
  withChars.header.extValue = 42;
  withChars.SetAttachment(9, "att");
  SaveSeed(dir, "request_sar_char", Encode(withChars));

  SAR_FzRecord records(3);
  for (uint32_t i = 0; i < 3; ++i) records.GetArray()[i] = Record(static_cast<int32_t>(i), "x");
  Reply reply;
  reply.SetPayload(&records, true);
  reply.header.nElements = 3;
  const Bytes replyBytes = Encode(reply);
  SaveSeed(dir, "reply_records", replyBytes);
  SaveSeed(dir, "reply_records_truncated", Bytes(replyBytes.begin(), replyBytes.end() - 7));

  SAR_FzHeld held(2);
  held.GetArray()[0].Reset(new FzRecord(Record(7, "held")));
  Request inner;
  inner.SetPayload(&held, true);
  BlindCarrierMessage outer;
  outer.SetPayload(&inner, true);
  outer.header.requestId = 5;
  SaveSeed(dir, "nested_pouches_holders", Encode(outer));

  FzPrices prices;
  prices.fixed[1] = Record(1, "fixed");
  prices.prices.SetArray(nullptr, 4);
  prices.count = 4;
  prices.stored.GetObject()->text = "stored";
  Reply withPrices;
  withPrices.SetPayload(&prices, true);
  SaveSeed(dir, "reply_growable_fixed", Encode(withPrices));

  // Trading-data classes, named and fast.
  kx_core_ns::SeriesID series;
  series.prod.srs_exch_id = 4;
  series.prod.prod_group = {1, 2};
  std::snprintf(series.prod.prod_chr, sizeof series.prod.prod_chr, "FDAX");
  std::snprintf(series.seriesKey, sizeof series.seriesKey, "FDAX DEC26");
  std::snprintf(series.seriesName, sizeof series.seriesName, "FDAX December 2026");
  series.SetFullSeriesName("FDAX December 2026 quarterly");
  series.series_flags = 0x1 | 0x4 | 0x30 | 0x80 | 0x600;
  series.tick.n = 5;
  series.tick.d = 10;
  series.version = -3;
  series.SetGatewayData("gateway", 7);
  kx_core_ns::SeriesEnumsTransfer newer;
  newer.m_transferredFlags = {'X', 'X', 'X', 0, 'D', 'N', 'X', 8, 9};
  bool stored = false;
  series.SetAttachmentValue(kx_core_ns::SeriesID::kEnumsKey, newer, stored);
  SaveSeed(dir, "series_named", Encode(series));
  SaveSeed(dir, "series_fast", EncodeFast(series));
  SaveSeed(dir, "prodid_fast", EncodeFast(series.prod));
  SaveSeed(dir, "tickprice_named", Encode(series.tick));

  kx_core_ns::Position position;
  std::snprintf(position.m_kxMember, sizeof position.m_kxMember, "MBR");
  std::snprintf(position.m_kxGroup, sizeof position.m_kxGroup, "GRP");
  std::snprintf(position.m_kxTrader, sizeof position.m_kxTrader, "TRD");
  std::snprintf(position.m_exchangeMember, sizeof position.m_exchangeMember, "XM");
  position.m_applicationID = KX_UUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  position.m_brokerIdentifier = 7;
  position.m_caretakerIdentifier = 70000;
  position.m_deprecatedRoutingKey = "key";
  position.m_attachedText243 = "text";
  position.long_position = 10;
  position.srs = series;
  kx_core_ns::Position copy;
  copy = position;
  SaveSeed(dir, "position_fast", EncodeFast(copy));
  copy = position;
  kx_core_ns::SAR_Position positions(2);
  positions.GetArray()[1] = copy;
  Reply withPositions;
  withPositions.SetPayload(&positions, true);
  SaveSeed(dir, "reply_positions", Encode(withPositions));
  SaveSeed(dir, "position_named", Encode(position));

  kx_core_ns::RoutingDataAsADataMember routing;
  static_cast<kx_core_ns::RoutingData&>(routing) = position;
  routing.m_deprecatedRoutingKey = "key";
  SaveSeed(dir, "routing_member_fast", EncodeFast(routing));
  SaveSeed(dir, "routing_member_named", Encode(routing));

  kx_orders_and_fills_ns::IdentityRoutingTable table;
  table.m_identityContainer = {{1, 2}, {3, 4}};
  SaveSeed(dir, "identity_table_named", Encode(table));
  SaveSeed(dir, "identity_table_fast", EncodeFast(table));
  kx_orders_and_fills_ns::DownloadRoutingIdentity identity;
  identity.m_routingIdentity = 99;
  SaveSeed(dir, "routing_identity_fast", EncodeFast(identity));
  kx_core_ns::SessionId session;
  session.m_currentSessionId = 3;
  SaveSeed(dir, "session_named", Encode(session));
  SaveSeed(dir, "session_fast", EncodeFast(session));
  return 0;
}
#endif
