/*
 * Checks the carriers Request, Reply, BlindCarrier and BlindCarrierMessage: their exact bytes, who
 * owns the payload, and what copying, assigning and reading do to a payload already held.
 * WriteOuter turns a carrier into bytes, which are then read into an existing object by ReadOuter
 * or into a new one by the registry through Decoded. Payloads set with true are cloned and owned
 * by the carrier, those set with false stay with the test, which must keep them alive and free
 * them. The last test covers copying a BinaryData block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "stream/binary_data.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/payload_copy.h"
#include "stream/sar_array.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/envelope_classes.h"

namespace kx_stream_test {
namespace {

using namespace kx_stream_ns;
using kx_core_ns::BlindCarrier;
using kx_core_ns::BlindCarrierMessage;
using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_core_ns::SAR_char;

// Writes the object with its own header, that is class code and version, and checks on the way
// that the back ends agree.
Bytes WriteOuter(Streamable& object) {
  return WriteOnEveryBackEnd([&](ObjectStream& s) { s.InsertObject("o", object); });
}

// Reads into an object the caller already has, so what it holds beforehand affects the result.
// ExtractNewObject instead picks the class from the stream.
void ReadOuter(const Bytes& bytes, Streamable& object) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  s.ExtractObject("o", object);
}

// The registry's object for `bytes`, released when the holder goes.
struct Decoded {
  explicit Decoded(const Bytes& bytes) {
    FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ObjectStream s(view, false);
    ExtractNewObject(s, created);
  }
  // Pointers the tests take from `created` are valid only while the holder lives.
  ~Decoded() { created.Release(); }
  CreatedObject created;
};

// The caller owns the result. The tests attach it as borrowed and delete it themselves.
CopiedPayload* NewCopied(const char* text, int32_t number) {
  auto* p = new CopiedPayload;
  p->text = text;
  p->number = number;
  return p;
}

TEST(Request, EmptyRequestIsFortyThreeBytes) {
  Request empty;
  const Bytes bytes = WriteOuter(empty);
  // Codes go low byte first, so 0xC9, 0 is 201. The version is in seven-bit groups: 5 * 128 + 0x3C
  // = 700. The 12 is the length of the attachment's value, itself a prelude and eight zero bytes.
  // In all 8 + 2 + 16 + 9 + 8 = 43.
  const Bytes expected = {
      'Q', 'E',  'L', 1,  11,  0,   0x85, 0x3C,  // prelude, class code 11, version 7.00
      0,                                         // no attachments
      0,                                         // empty payload pouch
      1,   0xC9, 0,   12, 'Q', 'E', 'L',  1,    0, 0, 0, 0, 0, 0, 0, 0,  // header: attachment 201
      0,   0,    0,   0,  0,   0,   0,    0,    0,                       // trnCode .. nElements
      0,   0,    0,   0,  0,   0,   0,    0};                            // iOpaque
  EXPECT_EQ(bytes.size(), 43u);
  EXPECT_EQ(bytes, expected);

  Decoded decoded(bytes);
  auto* back = dynamic_cast<Request*>(decoded.created.object);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->PayloadOrNull(), nullptr);
  ASSERT_NE(back->GetPayload(), nullptr);
  EXPECT_EQ(back->GetPayload(), Reply().GetPayload());  // one shared empty object
  EXPECT_EQ(back->TypedPayload(), nullptr);
}

TEST(Request, PayloadAndHeaderRoundTripThroughTheRegistry) {
  CopiedPayload original;
  original.text = "limits";
  original.number = 12;
  Request sent;
  sent.SetPayload(&original, true);
  sent.header.trnCode = 18370;
  sent.header.trnNumber = -1;
  sent.header.requestId = 77;
  sent.header.extValue = 0x1122334455667788ULL;
  const Bytes bytes = WriteOuter(sent);

  ReadOnEveryBackEnd(bytes, [&](ObjectStream& s, const char* backEnd) {
    CreatedObject created;
    ExtractNewObject(s, created);
    auto* back = dynamic_cast<Request*>(created.object);
    ASSERT_NE(back, nullptr) << backEnd;
    auto* payload = back->PayloadAs<CopiedPayload>();
    ASSERT_NE(payload, nullptr) << backEnd;
    EXPECT_EQ(payload->text, "limits");
    EXPECT_EQ(payload->number, 12);
    EXPECT_TRUE(back->OwnsPayload());
    EXPECT_EQ(back->TypedPayload(), payload);
    EXPECT_EQ(back->header.trnCode, 18370);
    EXPECT_EQ(back->header.trnNumber, -1);
    EXPECT_EQ(back->header.requestId, 77);
    EXPECT_EQ(back->header.extValue, 0x1122334455667788ULL);
    // The header's wire form lists attachment 201, as the empty request shows, but it must not
    // remain in the header after reading, nor in the sender's header after writing.
    EXPECT_EQ(back->header.AttachmentCount(), 0u);
    created.Release();
  });
  EXPECT_EQ(sent.header.AttachmentCount(), 0u);
}

TEST(BlindCarrierMessage, PayloadTravelsBeforeTheHeader) {
  StreamedPayload payload;
  payload.text = "P";
  BlindCarrierMessage message(&payload);
  message.header.trnCode = 5;
  const Bytes bytes = WriteOuter(message);
  // class 9; no attachments; pouch: signed length, then the payload's own stream
  const Bytes start = {'Q', 'E', 'L',  1,    9,    0,    0x85, 0x3C, 0,   12, 'Q', 'E',
                       'L', 1,   0x7B, 0xEA, 0x85, 0x3C, 0,    1,    'P', 0,  1,   0xC9};
  ASSERT_GT(bytes.size(), start.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + start.size()), start);

  BlindCarrier carrier;
  carrier.SetPayload(&payload, false);
  Decoded decoded(WriteOuter(carrier));
  auto* back = dynamic_cast<BlindCarrier*>(decoded.created.object);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(dynamic_cast<StreamedPayload*>(back->PayloadOrNull()), nullptr);
  EXPECT_EQ(static_cast<StreamedPayload*>(back->PayloadOrNull())->text, "P");

  FastStreamBuffer buf;
  FastInsertContext c(buf);
  EXPECT_THROW(message.InsertFaster(c), std::logic_error);
}

TEST(Request, CopiesAreIndependentAndNeverLossy) {
  // A class of the Request table copies through its copy assignment ...
  SAR_char text(4);
  std::memcpy(text.GetArray(), "abcd", 4);
  // This constructor borrows its argument, which is on the stack here. The copy below must still
  // own a new object.
  Request withArray(&text);
  Request arrayCopy(withArray);
  auto* copied = arrayCopy.PayloadAs<SAR_char>();
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, &text);
  EXPECT_TRUE(arrayCopy.OwnsPayload());
  EXPECT_EQ(std::string(copied->GetArray(), 4), "abcd");

  // ... and any other class by streaming, so nothing is lost.
  StreamedPayload plain;
  plain.text = "kept";
  plain.number = 3;
  Request withPlain(&plain);
  Request plainCopy(withPlain);
  auto* p = plainCopy.PayloadAs<StreamedPayload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text, "kept");
  EXPECT_EQ(p->number, 3);
  EXPECT_EQ(plainCopy.TypedPayload(), p);

  // Assignment between payloads of the same class keeps the target's object and takes the
  // source's content.
  Request target;
  target.SetPayload(&plain, true);
  auto* targetPayload = target.PayloadAs<StreamedPayload>();
  // The target's clone still holds "kept", while withPlain borrows `plain` and sees the change.
  // The "changed" found later can therefore only come from the assignment.
  plain.text = "changed";
  target = withPlain;
  EXPECT_EQ(target.PayloadAs<StreamedPayload>(), targetPayload);
  EXPECT_EQ(targetPayload->text, "changed");

  target = std::as_const(target);  // self-assignment
  EXPECT_EQ(target.PayloadAs<StreamedPayload>(), targetPayload);
  EXPECT_EQ(targetPayload->text, "changed");
}

TEST(CopyPayloadContent, ListedClassesUseTheirRegisteredCopy) {
  // Static, so it is constructed once even when the test is repeated in one process. It has to
  // exist before the first copy that relies on the listed code.
  static const kx_core_ns::PayloadCopyRegistration<CopiedPayload> registration(60025);
  auto listed = [](uint16_t code) { return code == 60025; };
  CopiedPayload source;
  source.text = "s";
  CopiedPayload target;
  kx_core_ns::CopyPayloadContent(target, source, listed);
  EXPECT_EQ(target.text, "s");
  // The counter tells the two routes apart, since the text arrives either way: 1 for the
  // registered copy assignment, 0 for streaming.
  EXPECT_EQ(target.assignments, 1);

  CopiedPayload streamed;
  kx_core_ns::CopyPayloadContent(streamed, source, [](uint16_t) { return false; });
  EXPECT_EQ(streamed.text, "s");
  EXPECT_EQ(streamed.assignments, 0);

  // The two tables are separate: class 19 is only in the Request one, class 67 only in the Reply
  // one.
  EXPECT_TRUE(kx_core_ns::RequestCopiesClass(19));
  EXPECT_FALSE(kx_core_ns::ReplyCopiesClass(19));
  EXPECT_TRUE(kx_core_ns::ReplyCopiesClass(67));
  EXPECT_FALSE(kx_core_ns::RequestCopiesClass(67));
}

// The payload is left alone, but the header is still taken from the source, so trnCode goes from 1
// to 2.
TEST(Reply, AssigningACarrierWithoutPayloadKeepsTheTargetsPayload) {
  Reply target;
  target.SetPayload(NewCopied("mine", 1), false);
  CopiedPayload* mine = target.PayloadAs<CopiedPayload>();
  target.header.trnCode = 1;
  Reply empty;
  empty.header.trnCode = 2;
  target = empty;
  EXPECT_EQ(target.PayloadAs<CopiedPayload>(), mine);
  EXPECT_EQ(mine->text, "mine");
  EXPECT_EQ(target.header.trnCode, 2);
  delete mine;
}

TEST(BlindCarrier, OwnershipFollowsSetPayload) {
  const int before = StreamedPayload::live;
  auto* borrowed = new StreamedPayload;
  borrowed->number = 8;
  {
    BlindCarrier carrier;
    carrier.SetPayload(borrowed, false);
    EXPECT_FALSE(carrier.OwnsPayload());
    carrier.SetPayload(borrowed, true);
    EXPECT_TRUE(carrier.OwnsPayload());
    EXPECT_NE(carrier.PayloadOrNull(), borrowed);
    EXPECT_EQ(static_cast<StreamedPayload*>(carrier.PayloadOrNull())->number, 8);
    EXPECT_EQ(StreamedPayload::live, before + 2);
    // The source is the object about to be replaced, so it has to be cloned before it is released.
    // One clone goes as another comes, and the live count stays at two above the start: `borrowed`
    // and the clone.
    carrier.SetPayload(carrier.PayloadOrNull(), true);  // a clone of its own payload
    EXPECT_EQ(StreamedPayload::live, before + 2);
  }
  EXPECT_EQ(StreamedPayload::live, before + 1);  // the clone went with the carrier
  EXPECT_EQ(borrowed->number, 8);
  delete borrowed;
}

TEST(BlindCarrier, ReadingRespectsOwnership) {
  StreamedPayload sent;
  sent.text = "in";
  BlindCarrier writer;
  writer.SetPayload(&sent, false);
  const Bytes bytes = WriteOuter(writer);

  // Not owning and holding nothing: the decoded object becomes the carrier's own.
  BlindCarrier nothing;
  // Turns ownership off explicitly, so that the read itself has to turn it on.
  nothing.SetPayload(nullptr, false);
  ReadOuter(bytes, nothing);
  EXPECT_TRUE(nothing.OwnsPayload());
  ASSERT_NE(dynamic_cast<StreamedPayload*>(nothing.PayloadOrNull()), nullptr);

  // A borrowed payload of the same class receives the values in place.
  StreamedPayload borrowed;
  BlindCarrier into;
  into.SetPayload(&borrowed, false);
  ReadOuter(bytes, into);
  EXPECT_EQ(into.PayloadOrNull(), &borrowed);
  EXPECT_EQ(borrowed.text, "in");

  // ... and one of another class is refused.
  CopiedPayload other;
  BlindCarrier wrong;
  wrong.SetPayload(&other, false);
  EXPECT_THROW(ReadOuter(bytes, wrong), Streamable::incompatible);
  EXPECT_EQ(wrong.PayloadOrNull(), &other);

  // An empty pouch leaves a borrowed payload untouched and clears an owned one.
  const Bytes empty = WriteOuter(*std::make_unique<BlindCarrier>());
  ReadOuter(empty, into);
  EXPECT_EQ(into.PayloadOrNull(), &borrowed);
  // The earlier read left this carrier owning its payload, so the same empty pouch clears it here,
  // whereas `into` keeps its borrowed one.
  ReadOuter(empty, nothing);
  EXPECT_EQ(nothing.PayloadOrNull(), nullptr);
}

TEST(Request, UnknownPayloadClassLeavesNoPayload) {
  Request sent(NewCopied("x", 1));
  Bytes bytes = WriteOuter(sent);
  // The request only borrowed the payload, so it is freed here, and the pointer is then reset so
  // that it does not dangle.
  delete sent.PayloadOrNull();
  sent.SetPayload(nullptr, false);
  // Rename the payload's class code inside the pouch to one nobody registered.
  const Bytes code = {0x79, 0xEA};
  // Starts behind the carrier's own prelude, code and version (8 bytes). 0x79, 0xEA is 60025, the
  // code of CopiedPayload.
  auto at = std::search(bytes.begin() + 8, bytes.end(), code.begin(), code.end());
  ASSERT_NE(at, bytes.end());
  at[0] = 0x01;
  at[1] = 0xFF;

  CopiedPayload old;
  Request target;
  // The target owns a clone of `old`. The failed read must drop that clone and leave both
  // accessors null, not pointing at a released object.
  target.SetPayload(&old, true);
  EXPECT_THROW(ReadOuter(bytes, target), UnknownClass);
  EXPECT_EQ(target.PayloadOrNull(), nullptr);
  EXPECT_EQ(target.TypedPayload(), nullptr);
}

TEST(BinaryData, CopyTakesAttachmentsHeaderAndEveryByte) {
  kx_core_ns::BinaryData block;
  block.SetAttachment(2, "a");
  block.m_cHeader.trnCode = 18512;
  block.m_cHeader.extValue = 9;
  // The length 9 is given because the text begins with a NUL and would otherwise be taken as
  // empty.
  block.m_data = std::string("\0bin\0ary\0", 9);
  const kx_core_ns::BinaryData copy(block);
  EXPECT_EQ(copy.AttachmentCount(), 1u);
  EXPECT_EQ(copy.m_cHeader.trnCode, 18512);
  EXPECT_EQ(copy.m_cHeader.extValue, 9u);
  EXPECT_EQ(copy.m_data, block.m_data);
  EXPECT_EQ(copy.GetVerClsId().code, 255);
}

}  // namespace
}  // namespace kx_stream_test
