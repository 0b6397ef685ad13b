// Fuzz target for the envelopes and arrays: arbitrary bytes are read through the class registry
// on every back end (buffer, block chain, protocol) as requests, replies and carriers whose
// payloads are streamed arrays (of records, of bytes, of pointer and stored holders) and nested
// pouches, and as the trading-data classes (products, series, positions with their routing part,
// routing identities, quotes, requests for quote, core users) and the small server messages.
// What decodes is written again, read back and written once more: the encodings must agree
// across back ends and runs, and a copy of a decoded envelope, or an assigned copy of a
// trading-data object, must write the same bytes. Inputs that start with the fast header of a
// trading-data class are also read in the fast form, written and read again.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "fuzz/stream_fuzz_harness.h"
#include "messages/server/account.h"
#include "messages/server/core_diag.h"
#include "messages/server/curr_tbl_reply.h"
#include "messages/server/email_alert.h"
#include "messages/server/file_download_messages.h"
#include "messages/server/log_file_messages.h"
#include "messages/server/order_service_messages.h"
#include "messages/server/status_updates.h"
#include "messages/trading/bof_rec.h"
#include "messages/trading/core_user.h"
#include "messages/trading/fill.h"
#include "messages/trading/identity_routing_table.h"
#include "messages/trading/order.h"
#include "messages/trading/order_start.h"
#include "messages/trading/order_status.h"
#include "messages/trading/position.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/quotes.h"
#include "messages/trading/rfqc.h"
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
#include "stream/binary_data.h"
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
  // The id is streamed as a plain value, while name goes as characters and text as a string, so
  // one record brings three kinds of member into the encoding.
  int32_t id = 0;
  // Room for seven characters and the terminator; Record below cuts longer names to fit.
  char name[8] = {};
  std::string text;
  // The code and name given here must match those in this class's StreamableRegistration below,
  // because decoding finds the class through the registry.
  KX_CLASS_IDENTITY(60101, "FzRecord")
  static constexpr auto kMembers =
      MemberList(Member("id", &FzRecord::id, kPlain), Member("name", &FzRecord::name, kChars),
                 Member("text", &FzRecord::text, kText));
  // The base part goes first, then the members in the order of kMembers. The insert flag is handed
  // on unchanged, so the same two calls serve both reading and writing and the two directions
  // cannot drift apart.
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// The default count lets the class be built without arguments; the seeds pass their own count.
class SAR_FzRecord : public SAR_Array<FzRecord> {
 public:
  explicit SAR_FzRecord(uint32_t count = 5) : SAR_Array<FzRecord>(count) {}
  KX_CLASS_IDENTITY(60103, "SAR_FzRecord")
};

// (Stored holders go in FzPrices, always with an object: an empty one writes nothing.)
using FzHeld = PointerStreamable<FzRecord>;
// Each element is a holder rather than a record, so a slot can be without an object. The holder
// seed fills only one of its two slots for that reason.
class SAR_FzHeld : public SAR_Array<FzHeld> {
 public:
  explicit SAR_FzHeld(uint32_t count = 5) : SAR_Array<FzHeld>(count) {}
  KX_CLASS_IDENTITY(60105, "SAR_FzHeld")
};

// A fixed array of three records, a growable array whose count the message keeps and a record
// kept with its encoding.
struct FzPrices : CoreClass {
  // The length is part of the type, so no count is needed for these three.
  FzRecord fixed[3];
  // Holds the element count for prices and is passed to its Stream call by StreamPrices. Whoever
  // resizes the array must set this too: the seed below calls SetArray with 4 and then stores 4
  // here.
  int32_t count = 0;
  GrowableArray<FzRecord> prices{2};
  // The holder starts with a record of its own, so a default-built FzPrices never streams an empty
  // one, and callers may use GetObject() at once.
  StoredStreamable<FzRecord> stored{new FzRecord};
  KX_CLASS_IDENTITY(60107, "FzPrices")
  // The growable array's count is kept by the message: a rule between the members.
  void StreamPrices(ObjectStream& s, int insert) { prices.Stream(s, insert, count); }
  // The rule stands between the two members, so the growable array is streamed after fixed and
  // before stored. The count has no entry of its own, because it reaches the stream only through
  // StreamPrices.
  static constexpr auto kMembers =
      MemberList(Member("fixed", &FzPrices::fixed, kElements), MemberRule(&FzPrices::StreamPrices),
                 Member("stored", &FzPrices::stored, kNested));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

// These namespace-scope constants register the classes during start-up, before the first input is
// read. Each code and name repeats the class's KX_CLASS_IDENTITY, so FzRecord is 60101 in both
// places; change them together.
const StreamableRegistration<FzRecord> kRecord(60101, "FzRecord");
const StreamableRegistration<SAR_FzRecord> kRecords(60103, "SAR_FzRecord");
const StreamableRegistration<SAR_FzHeld> kHeld(60105, "SAR_FzHeld");
const StreamableRegistration<FzPrices> kPrices(60107, "FzPrices");

using kx_stream_fuzz::Bytes;
using kx_stream_fuzz::Encode;

}  // namespace

// The legs, prices and product messages (envelopes_messages.cpp).
std::unique_ptr<Streamable> CopyOfPriceMessage(const Streamable& object);
// Declared outside the unnamed namespaces on purpose: inside one, the name would get internal
// linkage and would not refer to the definition in the other unit.
bool HasPriceMessageFastForm(uint16_t code);

namespace {

// For a trading-data object of class T: an assigned copy (which keeps the extension bytes),
// written.
template <typename T>
bool EncodeAssigned(Streamable& object, Bytes& out) {
  // A class derived from T passes this cast too, and the copy would then keep only its T part.
  // Where both a base and a derived class are listed, the derived one has to be tried first. On a
  // mismatch, out is left untouched.
  auto* read = dynamic_cast<T*>(&object);
  if (!read) return false;
  // Built empty and assigned in a separate statement so that the assignment operator runs;
  // initialising it from *read would call the copy constructor instead.
  T assigned;
  assigned = *read;
  out = Encode(assigned);
  return true;
}

// Quotes, requests for quote, the core user model and the small server-protocol messages.
bool EncodeAssignedQuotesUsersAndSmallMessages(Streamable& object, Bytes& out) {
  using namespace kx_core_ns;
  // The chain stops at the first class that matches, so out is written at most once. When none
  // matches the result is false, out is unchanged, and EncodeCopy goes on to the next group.
  return EncodeAssigned<SnglQuote>(object, out) || EncodeAssigned<Quote>(object, out) ||
         EncodeAssigned<MassQuote>(object, out) || EncodeAssigned<QReply>(object, out) ||
         EncodeAssigned<RFQC>(object, out) || EncodeAssigned<RFQCRes>(object, out) ||
         EncodeAssigned<CLogin>(object, out) || EncodeAssigned<CAccount>(object, out) ||
         EncodeAssigned<CProduct>(object, out) || EncodeAssigned<CCoreUser>(object, out) ||
         EncodeAssigned<LogFileReq>(object, out) || EncodeAssigned<LogFileReply>(object, out) ||
         EncodeAssigned<Account>(object, out) || EncodeAssigned<SAR_Account>(object, out) ||
         EncodeAssigned<CurrTblReply>(object, out) ||
         EncodeAssigned<SAR_CurrTblReply>(object, out) || EncodeAssigned<EmailAlert>(object, out) ||
         EncodeAssigned<ExchangeStatus>(object, out) ||
         EncodeAssigned<WanStatusReply>(object, out) ||
         EncodeAssigned<SAR_WanStatusReply>(object, out) ||
         EncodeAssigned<TimeUpdate>(object, out) || EncodeAssigned<KeepAlive>(object, out) ||
         EncodeAssigned<FillSeqReq>(object, out) || EncodeAssigned<OrderSrvSyncReq>(object, out) ||
         EncodeAssigned<Integer>(object, out) || EncodeAssigned<Key>(object, out) ||
         EncodeAssigned<OrderKeyMessage>(object, out) ||
         EncodeAssigned<OrderFileType>(object, out) ||
         EncodeAssigned<OrderFileTypes>(object, out) || EncodeAssigned<CoreDiag>(object, out) ||
         EncodeAssigned<FileDownloadRequest>(object, out) ||
         EncodeAssigned<FileDownloadStartReply>(object, out) ||
         EncodeAssigned<FileDownloadDataReply>(object, out) ||
         EncodeAssigned<FileDownloadEndReply>(object, out) ||
         EncodeAssigned<FileDownloadRejectReply>(object, out) ||
         EncodeAssigned<BinaryData>(object, out);
}

// Orders, fills, order status, back-office records, start and synchronisation messages.
bool EncodeAssignedOrdersAndFills(Streamable& object, Bytes& out) {
  using namespace kx_core_ns;
  // Works like the chain above. An order or fill class missing here is not reported: EncodeCopy
  // falls through to its last line, and the class's assignment then goes untested.
  return EncodeAssigned<Order>(object, out) || EncodeAssigned<SAR_Order>(object, out) ||
         EncodeAssigned<Fill>(object, out) ||
         EncodeAssigned<FillModificationUserData>(object, out) ||
         EncodeAssigned<FillStatus>(object, out) || EncodeAssigned<OrderStatus>(object, out) ||
         EncodeAssigned<Giveup>(object, out) || EncodeAssigned<BofRec>(object, out) ||
         EncodeAssigned<SAR_BofRec>(object, out) ||
         EncodeAssigned<DownloadOrderBlock>(object, out) ||
         EncodeAssigned<DownloadBofRecBlock>(object, out) ||
         EncodeAssigned<OrderStart>(object, out) || EncodeAssigned<FillStart>(object, out) ||
         EncodeAssigned<FillSeqReqWithKey>(object, out) ||
         EncodeAssigned<FillSyncComplete>(object, out) || EncodeAssigned<OrderReq>(object, out) ||
         EncodeAssigned<BofPosInquiryReq>(object, out) || EncodeAssigned<CrossOrder>(object, out);
}

// A copy of a decoded envelope or trading-data object, written.
Bytes EncodeCopy(Streamable& object) {
  // Stays empty until one of the attempts below succeeds; only then is it returned.
  Bytes assigned;
  if (EncodeAssigned<kx_core_ns::ProdID>(object, assigned) ||
      EncodeAssigned<kx_core_ns::TickPrice>(object, assigned) ||
      EncodeAssigned<kx_core_ns::SeriesID>(object, assigned) ||
      EncodeAssigned<kx_core_ns::Position>(object, assigned) ||
      EncodeAssigned<kx_core_ns::SessionId>(object, assigned) ||
      EncodeAssigned<kx_core_ns::RoutingDataAsADataMember>(object, assigned) ||
      EncodeAssigned<kx_orders_and_fills_ns::IdentityRoutingTable>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderLimit>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCExchTraderLimitList>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCProductLimitList>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCTraderLimit>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TrdLimitDel>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderDB>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::TraderDBStream>(object, assigned) ||
      EncodeAssigned<kx_deprecated_core_ns::LCPrice>(object, assigned) ||
      EncodeAssignedQuotesUsersAndSmallMessages(object, assigned) ||
      EncodeAssignedOrdersAndFills(object, assigned))
    return assigned;
  // Null means that the object is not exactly one of the price, leg or product classes, so the
  // envelope types are tried next.
  if (auto copy = CopyOfPriceMessage(object)) return Encode(*copy);
  // For a request both ways of copying are tried, construction and assignment, and the two results
  // must encode alike.
  if (auto* r = dynamic_cast<Request*>(&object)) {
    Request copy(*r);
    Request assigned;
    assigned = *r;
    const Bytes a = Encode(copy);
    // An empty result stands for two copies that disagree. Check compares it with the encoding it
    // has just read, so the disagreement is reported there as a copy that differs.
    if (Encode(assigned) != a) return {};
    return a;
  }
  // Replies and the two carriers below are copied by construction only.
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
  // Reached by classes without a copy test, such as FzPrices. The object itself is written, so for
  // these Check still compares the encoding with what a reread object writes.
  return Encode(object);
}

// A copy of a decoded envelope writes the same bytes as its source. A write may change the
// object it writes (an attachment kept from a newer peer can go out once), so the copy is taken
// of the encoding read again, not of the object already written.
struct EnvelopeChecks : kx_stream_fuzz::NoChecks {
  void Check(Streamable&, const Bytes& encoded) const {
    // Declared outside the try block because both the handler and the code after it need it. The
    // object is given back by an explicit Release on each path.
    CreatedObject read;
    try {
      NTLSStorage::FastStreamBuffer view(encoded.data(), static_cast<uint32_t>(encoded.size()));
      ObjectStream s(view, false);
      ExtractNewObject(s, read);
    } catch (const std::runtime_error&) {
      // Released before the failure is reported. The code after the handler uses read.object, so
      // it depends on Fail not returning.
      read.Release();
      kx_stream_fuzz::Fail("what was written does not read back");
    }
    // EncodeCopy works on the object by reference, so its result must be complete before the
    // Release on the next line.
    const Bytes copy = EncodeCopy(*read.object);
    read.Release();
    // The comparison covers length and content, so an extension lost in copying shows up even if
    // all the ordinary fields agree.
    if (copy != encoded) kx_stream_fuzz::Fail("a copy writes other bytes than its source");
  }
};

// The classes with a fast form whose fast decoders are fuzzed.
bool HasFastForm(uint16_t code) {
  // The price and leg classes are kept in a list of their own in the other unit, so a fast class
  // of that group is added there and not below.
  if (HasPriceMessageFastForm(code)) return true;
  // The loop runs over a braced list, which the language accepts only if all its elements have the
  // same type, so each kClassCode must be declared alike. Classes left out, such as OrderStatus or
  // Giveup, are read in the named form only.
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
        // Quotes, requests for quote, the core user model and the file downloads.
        kx_core_ns::SnglQuote::kClassCode, kx_core_ns::Quote::kClassCode,
        kx_core_ns::MassQuote::kClassCode, kx_core_ns::QReply::kClassCode,
        kx_core_ns::RFQC::kClassCode, kx_core_ns::RFQCRes::kClassCode,
        kx_core_ns::CLogin::kClassCode, kx_core_ns::CAccount::kClassCode,
        kx_core_ns::CProduct::kClassCode, kx_core_ns::CCoreUser::kClassCode,
        kx_core_ns::FileDownloadRequest::kClassCode, kx_core_ns::FileDownloadStartReply::kClassCode,
        kx_core_ns::FileDownloadDataReply::kClassCode, kx_core_ns::FileDownloadEndReply::kClassCode,
        kx_core_ns::FileDownloadRejectReply::kClassCode,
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

// The context writes into buf, so buf must outlive it. The bytes are copied into the result before
// buf goes away. The fast seeds are made with this function too, so they have the form that
// DecodeFast reads.
Bytes EncodeFast(Streamable& object) {
  NTLSStorage::FastStreamBuffer buf;
  FastInsertContext c(buf);
  object.InsertFaster(c);
  return Bytes(buf.data, buf.data + buf.length);
}

// Reads a fast form into a new object of `code` and writes it; false when the input is refused.
bool DecodeFast(uint16_t code, const uint8_t* data, size_t size, Bytes& written) {
  // A local guard that hands the object to DestroyStreamable on each way out: refused input,
  // success, or an exception thrown while writing. The object is used without a null test, so code
  // must belong to a class that CreateStreamable can make; HasFastForm narrows it to the listed
  // ones.
  struct Created {
    Streamable* object;
    ~Created() { DestroyStreamable(object); }
  } created{CreateStreamable(VerClsId(code))};
  // Only the reading is inside the try block. An exception from EncodeFast further down is
  // therefore not mistaken for refused input. Exceptions other than runtime_error are not caught
  // here either.
  try {
    NTLSStorage::FastStreamBuffer view(data, static_cast<uint32_t>(size));
    // CheckFastRoundTrip has already limited the size to 32 bits, so this cast does not shorten
    // the input.
    StreamPrelude prelude;
    FastExtractContext c(view, &prelude);
    created.object->ExtractFaster(c);
  } catch (const std::runtime_error&) {
    return false;
  }
  // Set only after a complete read; a refused input leaves the caller's buffer as it was.
  written = EncodeFast(*created.object);
  return true;
}

// A fast form that decodes is written, read back and written again, unchanged.
void CheckFastRoundTrip(const uint8_t* data, size_t size) {
  // The lower bound covers the reads of data[4] and data[5] on the next line. The upper one keeps
  // the uint32_t cast in DecodeFast from cutting the size.
  if (size < 8 || size > 0xFFFFFFFFu) return;
  // The class code is stored low byte first. For example, 0xC5 at offset 4 and 0xEA at offset 5
  // give 0xEAC5, or 60101, the code of FzRecord; it has no entry in HasFastForm, so such an input
  // ends at the next test.
  const auto code = static_cast<uint16_t>(data[4] | data[5] << 8);
  if (!HasFastForm(code)) return;
  Bytes first;
  // A refusal here is an ordinary result, since the bytes are arbitrary. The second read below is
  // different: its input was written by EncodeFast, so a refusal there is a failure.
  if (!DecodeFast(code, data, size, first)) return;
  Bytes second;
  if (!DecodeFast(code, first.data(), first.size(), second))
    kx_stream_fuzz::Fail("a fast form written does not read back");
  // Two written forms are compared with each other. The original input is left out of the
  // comparison, because it is only required to decode and not to match what is written.
  if (second != first) kx_stream_fuzz::Fail("the second fast form differs from the first");
}

}  // namespace

void RequireMessageClasses();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static local is initialised once, on the first input, so the class checks and the clearing
  // of settings happen before anything is decoded. The comma expression turns a void call into a
  // value that can initialise the flag.
  static const bool required = (RequireMessageClasses(), true);
  (void)required;
  // The same bytes go through both checks independently: input refused in the named form may still
  // be a good fast form, and the other way round.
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
  // The size limit cuts long names: id 7 gives "R7", while 1234567 gives "R123456", seven
  // characters and the terminator.
  std::snprintf(r.name, sizeof r.name, "R%d", id);
  r.text = text;
  return r;
}

}  // namespace

// The other unit only builds objects and names them. The callback decides the form and the
// directory, which is why the named and fast savers have the same signature.
void SaveMessageSeeds(const std::function<void(const char*, Streamable&)>& save);
void SaveMessageFastSeeds(const std::function<void(const char*, Streamable&)>& save);
void SavePriceMessageSeeds(const std::function<void(const char*, Streamable&)>& save,
                           const std::function<void(const char*, Streamable&)>& saveFast);

// This build has its own main and takes exactly one argument, the target directory; with any other
// number it exits with 2 and writes nothing.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  SaveMessageSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, Encode(object)); });
  SaveMessageFastSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, EncodeFast(object)); });
  SavePriceMessageSeeds(
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, Encode(object)); },
      [&](const char* name, Streamable& object) { SaveSeed(dir, name, EncodeFast(object)); });

  // A request with neither payload nor attachment, the smallest envelope in the corpus.
  Request empty;
  SaveSeed(dir, "request_empty", Encode(empty));

  kx_core_ns::SAR_char chars(12);
  std::snprintf(chars.GetArray(), 12, "abc");
  Request withChars;
  // The payload is a local declared before its envelope. Locals are destroyed in reverse order, so
  // it is still alive when the envelope goes; the seeds below keep to the same order.
  withChars.SetPayload(&chars, true);
  withChars.header.trnCode = 18370;
  withChars.header.trnNumber = -1;
  withChars.header.extValue = 42;
  // Puts an attachment into the encoding next to the payload and the header fields.
  withChars.SetAttachment(9, "att");
  SaveSeed(dir, "request_sar_char", Encode(withChars));

  // The file transfer: its control replies, a text block and a binary block.
  Reply ack;
  ack.header.trnCode = 18510;
  ack.header.requestId = 1001;
  ack.header.nElements = 0x0100007F;
  SaveSeed(dir, "reply_ftp_ack", Encode(ack));
  kx_core_ns::SAR_char line(1248);
  std::snprintf(line.GetArray(), 1248, "a line\r\n");
  Reply textBlock;
  textBlock.SetPayload(&line, true);
  textBlock.header.trnCode = 18512;
  textBlock.header.requestId = 1001;
  // Nine is the text with its terminator: "a line" is 6 characters, the line end 2 and the zero 1.
  // The other bytes of the 1248 are not counted.
  textBlock.header.nElements = 9;
  SaveSeed(dir, "reply_ftp_text_block", Encode(textBlock));
  kx_core_ns::BinaryData block;
  // Taking over the acknowledgement's header keeps request id 1001; only the transaction code is
  // then changed, to the one used by the text block.
  block.m_cHeader = ack.header;
  block.m_cHeader.trnCode = 18512;
  // The explicit length is needed because the data starts with a zero, where the constructor
  // without a length would stop. The literal spells out 8 bytes, and the ninth is its own
  // terminator.
  block.m_data = std::string("\0block\0\xFF", 9);
  SaveSeed(dir, "ftp_binary_block", Encode(block));

  SAR_FzRecord records(3);
  for (uint32_t i = 0; i < 3; ++i) records.GetArray()[i] = Record(static_cast<int32_t>(i), "x");
  Reply reply;
  reply.SetPayload(&records, true);
  reply.header.nElements = 3;
  const Bytes replyBytes = Encode(reply);
  SaveSeed(dir, "reply_records", replyBytes);
  // Drops the last seven bytes of a good reply, giving the fuzzer a starting point that ends too
  // early.
  SaveSeed(dir, "reply_records_truncated", Bytes(replyBytes.begin(), replyBytes.end() - 7));

  SAR_FzHeld held(2);
  // The new record is handed to the holder. Slot 1 gets none, so the array is written with a
  // filled and an unfilled holder.
  held.GetArray()[0].Reset(new FzRecord(Record(7, "held")));
  Request inner;
  inner.SetPayload(&held, true);
  BlindCarrierMessage outer;
  // Three levels deep: the array lies in a request, which lies in a carrier message. Each is
  // declared before the one that holds it.
  outer.SetPayload(&inner, true);
  outer.header.requestId = 5;
  SaveSeed(dir, "nested_pouches_holders", Encode(outer));

  FzPrices prices;
  prices.fixed[1] = Record(1, "fixed");
  // This call and the count on the next line belong together, because StreamPrices passes the
  // count to the array's Stream.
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
  // The bits combine to 0x6B5.
  series.series_flags = 0x1 | 0x4 | 0x30 | 0x80 | 0x600;
  series.tick.n = 5;
  series.tick.d = 10;
  series.version = -3;
  // The 7 is the length of "gateway" without its terminator.
  series.SetGatewayData("gateway", 7);
  kx_core_ns::SeriesEnumsTransfer newer;
  newer.m_transferredFlags = {'X', 'X', 'X', 0, 'D', 'N', 'X', 8, 9};
  bool stored = false;
  // The values are stored as an attachment under the enums key. The outcome reported in stored is
  // not used here.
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
  // A write may change the object it writes, so a copy is encoded and then refreshed before it
  // goes into the array. The source itself is written last.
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
  // The cast limits the assignment to the RoutingData part of position; the key is then set
  // separately.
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
  // Quotes, requests for quote and the core user model, named and fast.
  kx_core_ns::QReply quoteReply;
  quoteReply.reqTrnCode = 17065;
  quoteReply.mq.amount = 2;
  // The amount is 2 and only the second quote is filled, so a default element is written in front
  // of a full one.
  quoteReply.mq.array[1].srs = series;
  quoteReply.mq.array[1].user_name = "u";
  quoteReply.sq.quote_type = 3;
  std::snprintf(quoteReply.msgTxt, sizeof quoteReply.msgTxt, "accepted");
  SaveSeed(dir, "qreply_mass_named", Encode(quoteReply));
  SaveSeed(dir, "qreply_fast", EncodeFast(quoteReply));
  // The object keeps both its mass quote and its single quote; only this code differs between the
  // two named seeds.
  quoteReply.reqTrnCode = 17060;
  SaveSeed(dir, "qreply_quote_named", Encode(quoteReply));

  kx_core_ns::RFQCRes rfqResponse;
  rfqResponse.m_attachedText226 = "why";
  std::snprintf(rfqResponse.m_attachedChars229, sizeof rfqResponse.m_attachedChars229, "chars");
  // A reference into the response: whatever is set through it below is written with rfqResponse.
  kx_core_ns::RFQC& rfq = rfqResponse.rfq;
  static_cast<kx_core_ns::RoutingData&>(rfq) = position;
  rfq.m_deprecatedRoutingKey = "key";
  std::snprintf(rfq.m_attachedChars214, sizeof rfq.m_attachedChars214, "AB");
  rfq.m_attachedByte219 = 9;
  rfq.m_attachedText237 = "text";
  rfq.srs = series;
  kx_core_ns::RFQCRes rfqCopy;
  rfqCopy = rfqResponse;
  SaveSeed(dir, "rfqc_res_fast", EncodeFast(rfqCopy));
  // Copied afresh because the fast write above may have changed rfqCopy.
  rfqCopy = rfqResponse;
  SaveSeed(dir, "rfqc_named", Encode(rfqCopy.rfq));
  SaveSeed(dir, "rfqc_res_named", Encode(rfqResponse));

  kx_core_ns::CCoreUser user;
  user.m_sName = "user";
  user.m_iLocalAddress = 0x0100007F;
  user.m_sExtraText = "extra";
  user.m_encryptedData = {"enc"};
  user.m_mapLogins[7].m_sMember = "MBR";
  user.m_mapLogins[7].m_sExtraText = "x";
  // Keys are added in descending order here and for the accounts (7 then -2, "b" then "a"), so
  // insertion order and ascending key order differ.
  user.m_mapLogins[-2].m_eAccount = 3;
  user.m_mapAccounts[1]["b"].m_sName = "acct";
  user.m_mapAccounts[1]["a"].m_iId = 2;
  user.m_mapProducts["P"].m_cProdID = series.prod;
  SaveSeed(dir, "core_user_named", Encode(user));
  SaveSeed(dir, "core_user_fast", EncodeFast(user));
  return 0;
}
#endif
