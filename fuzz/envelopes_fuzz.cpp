// Fuzz target for the envelopes and arrays: arbitrary bytes are read through the class registry
// on every back end (buffer, block chain, protocol) as requests, replies and carriers whose
// payloads are streamed arrays (of records, of bytes, of pointer and stored holders) and nested
// pouches. What decodes is written again, read back and written once more: the encodings must
// agree across back ends and runs, and a copy of a decoded envelope must write the same bytes.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "fuzz/stream_fuzz_harness.h"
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

// A copy of a decoded envelope, written; empty for other classes.
Bytes EncodeCopy(Streamable& object) {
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
    if (EncodeCopy(object) != encoded)
      kx_stream_fuzz::Fail("a copy writes other bytes than its source");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx_stream_fuzz::CheckRoundTrip(data, size, EnvelopeChecks{});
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

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  SaveMessageSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, Encode(object)); });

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
  return 0;
}
#endif
