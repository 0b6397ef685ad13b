/*
 * Checks the two wire forms of Header byte for byte: the named form through ObjectStream, where
 * extValue rides as attachment 201, and the fast form, where it lies in length-prefixed blocks.
 * Named and Fast turn a header into bytes, ReadNamed and ReadFast fill one from bytes, and several
 * tests edit the bytes in between to reach refusals, longer or empty blocks and cut data. The last
 * tests create a Header through the class registry and check a base that refuses the fast form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "stream/header.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/test_classes.h"

namespace kx_stream_test {
namespace {

using kx_core_ns::Header;
using Bytes = std::vector<uint8_t>;

// The header is not const because the write itself puts attachment 201 into its list and takes it
// out again.
Bytes Named(Header& h) {
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.InsertObject("h", h);
  return BytesOf(buf);
}

// Exceptions from the read pass through to the caller; the refusal tests rely on that.
void ReadNamed(Header& h, const Bytes& b) {
  FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
  ObjectStream s(view, false);
  s.ExtractObject("h", h);
}

Bytes Fast(Header& h) {
  FastStreamBuffer buf;
  FastInsertContext c(buf);
  h.InsertFaster(c);
  return BytesOf(buf);
}

// The context gets the address of the local prelude, so the prelude is declared first and outlives
// it.
void ReadFast(Header& h, const Bytes& b) {
  FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
  StreamPrelude prelude;
  FastExtractContext c(view, &prelude);
  h.ExtractFaster(c);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Header, DefaultNamedFormIs41Bytes) {
  Header h;
  // The parts add up to 41: 8 bytes of class header; 8 for count 1, key 201, length 12 and the
  // value's tag; 8 of extValue; 9 for trnCode, trnNumber, the 4-byte exchange, connectionId,
  // requestId and nElements; 8 of iOpaque.
  const Bytes expected = Cat({{'Q', 'E', 'L', 1, 7, 0, 0x85, 0x3C},
                              {0x01, 0xC9, 0x00, 0x0C, 'Q', 'E', 'L', 1},
                              Bytes(8, 0),
                              {0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00},
                              Bytes(8, 0)});
  const Bytes named = Named(h);
  EXPECT_EQ(named.size(), 41u);
  EXPECT_EQ(named, expected);
  EXPECT_FALSE(h.HasAttachmentList());  // the writer's list is as before

  Header back;
  // Non-zero start values show that zeros on the wire are really stored, not skipped as defaults.
  back.trnCode = 5;
  back.extValue = 9;
  ReadNamed(back, named);
  EXPECT_EQ(back.trnCode, 0);
  EXPECT_EQ(back.extValue, 0u);
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST(Header, NamedRoundTripAndExtValue) {
  Header h;
  h.exchange = 12;
  h.trnCode = 18005;
  h.trnNumber = -1;
  h.connectionId = -7;
  h.requestId = 2147483647;
  h.nElements = 3;
  h.iOpaque = -123456789012345LL;
  h.extValue = 0xFEDCBA9876543210ULL;
  h.SetAttachment(300, "app");
  // Key 201 belongs to extValue during a named write, so a caller's own value under it is lost,
  // while key 300 survives.
  h.SetAttachment(Header::kExtValueKey, "caller's");
  const Bytes named = Named(h);
  std::string v;
  EXPECT_FALSE(h.GetAttachment(Header::kExtValueKey, v));  // overwritten and removed
  EXPECT_TRUE(h.GetAttachment(300, v));

  Header back;
  ReadNamed(back, named);
  EXPECT_EQ(back.exchange, 12);
  EXPECT_EQ(back.trnCode, 18005);
  EXPECT_EQ(back.trnNumber, -1);
  EXPECT_EQ(back.connectionId, -7);
  EXPECT_EQ(back.requestId, 2147483647);
  EXPECT_EQ(back.nElements, 3);
  EXPECT_EQ(back.iOpaque, -123456789012345LL);
  EXPECT_EQ(back.extValue, 0xFEDCBA9876543210ULL);
  EXPECT_EQ(back.AttachmentCount(), 1u);  // 300 only

  // trnNumber -1 takes 10 bytes as a signed 64-bit compressed value.
  Header minus;
  minus.trnNumber = -1;
  // A zero trnNumber takes one byte, so ten bytes for -1 make the form 9 longer.
  EXPECT_EQ(Named(minus).size(), 41u + 9);
}

TEST(Header, NamedReadEdges) {
  Header h;
  h.nElements = 1;
  Bytes b = Named(h);
  // nElements is the byte before the 8 opaque bytes; replace it by 2147483648.
  const size_t pos = b.size() - 9;
  // In the 41-byte form pos is 32. The assertion stops the test if the layout moves, before the
  // wrong byte is replaced.
  ASSERT_EQ(b[pos], 0x01);
  // 2147483648 is one above the largest signed 32-bit value. Encoding it as 64-bit lets it onto
  // the wire, so the refusal comes from the reader's narrowing.
  const auto enc = EncodeCompressed(int64_t{2147483648LL});
  b.erase(b.begin() + static_cast<long>(pos));
  b.insert(b.begin() + static_cast<long>(pos), enc.bytes, enc.bytes + enc.count);
  Header back;
  try {
    ReadNamed(back, b);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "compressed value is larger than type accepts");
  }

  // Without attachment 201 the reader keeps its extValue; a damaged 201 is ignored.
  FastStreamBuffer buf;
  {
    ObjectStream s(buf, true);
    Header plain;
    // The qualified call bypasses Header's own Stream, which would add attachment 201.
    plain.CoreClass::Stream(s, 1);  // class header and an empty list, no 201
    s.InsertCompressed("trnCode", int32_t{4});
    for (int i = 0; i < 2; ++i) s.InsertCompressed("x", int64_t{0});
    s.Insert("exchange", int32_t{0});
    for (int i = 0; i < 3; ++i) s.InsertCompressed("x", int64_t{0});
    s.Insert("iOpaque", int64_t{0});
  }
  Header keeps;
  keeps.extValue = 77;
  ReadNamed(keeps, BytesOf(buf));
  EXPECT_EQ(keeps.trnCode, 4);
  EXPECT_EQ(keeps.extValue, 77u);
}

// Every field, the blocks byte for byte, and the held attachments.
void ExpectSameHeader(const Header& got, const Header& want, const std::string& what) {
  // The sizes 32 and 16 are the block lengths that the fast form sends. Comparing raw memory also
  // covers fields that no test names.
  EXPECT_EQ(std::memcmp(&got.MainBlock::Block(), &want.MainBlock::Block(), 32), 0) << what;
  EXPECT_EQ(std::memcmp(&got.SecondBlock::Block(), &want.SecondBlock::Block(), 16), 0) << what;
  // A failed assertion leaves only this helper, so the calling test goes on with its next back
  // end.
  ASSERT_EQ(got.AttachmentCount(), want.AttachmentCount()) << what;
  for (int i = 0; i < static_cast<int>(want.AttachmentCount()); ++i) {
    int16_t gotKey = 0, wantKey = 0;
    std::string gotValue, wantValue;
    ASSERT_TRUE(got.GetAttachmentAt(i, gotKey, gotValue));
    ASSERT_TRUE(want.GetAttachmentAt(i, wantKey, wantValue));
    EXPECT_EQ(gotKey, wantKey) << what;
    EXPECT_EQ(gotValue, wantValue) << what;
  }
}

// A value that does not narrow refuses the read on every back end, and the header is as it was:
// neither extValue (attachment 201, taken after the members) nor a member read before the refused
// one, nor the held attachments change. With 201 alone the buffer reads the start in one step.
TEST(Header, ARefusedNamedReadLeavesTheHeaderAsItWas) {
  // The values 11 to 88 differ from those sent below, so a single member stored too early shows up
  // in the comparison.
  Header before;
  before.exchange = 11;
  before.trnCode = 22;
  before.trnNumber = 33;
  before.connectionId = 44;
  before.requestId = 55;
  before.nElements = 66;
  before.iOpaque = 77;
  before.extValue = 88;
  before.SetAttachment(400, "held");

  const char* const members[] = {"trnNumber", "connectionId", "requestId", "nElements"};
  for (const bool otherAttachment : {false, true}) {
    for (const char* refused : members) {
      const Bytes wire = WriteOnEveryBackEnd([&](ObjectStream& s) {
        Header start;  // the class header and the attachment list
        uint8_t ext[12];
        std::memcpy(ext, StreamPrelude().Bytes(), 4);
        // The value bytes E0 to E7, lowest first, make 0xE7E6E5E4E3E2E1E0, which cannot be
        // mistaken for the 88 held before.
        for (int i = 0; i < 8; ++i) ext[4 + i] = static_cast<uint8_t>(0xE0 + i);
        start.SetAttachment(Header::kExtValueKey, sizeof ext, ext);
        if (otherAttachment) start.SetAttachment(300, "new");
        start.CoreClass::Stream(s, 1);
        auto value = [&](const char* name, int64_t v) {
          // Only the member under test gets 2 to the power 31. With requestId refused, trnNumber 2
          // and connectionId 4 have been read by then and must still not reach the header.
          s.InsertCompressed(name, std::strcmp(name, refused) == 0 ? int64_t{1} << 31 : v);
        };
        s.InsertCompressed("trnCode", int32_t{1});
        value("trnNumber", 2);
        s.Insert("exchange", int32_t{3});
        value("connectionId", 4);
        value("requestId", 5);
        value("nElements", 6);
        s.Insert("iOpaque", int64_t{7});
      });
      ReadOnEveryBackEnd(wire, [&](ObjectStream& s, const char* backEnd) {
        const std::string what =
            std::string(refused) + (otherAttachment ? " +300, " : ", ") + backEnd;
        Header h = before;
        try {
          s.ExtractObject("h", h);
          // ADD_FAILURE does not return, so the header is compared even when the read was wrongly
          // accepted.
          ADD_FAILURE() << what << ": accepted";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "compressed value is larger than type accepts") << what;
        }
        ExpectSameHeader(h, before, what);
      });
    }
  }
}

TEST(Header, FailedWriteStillRemovesAttachment201) {
  Header h;
  // Twelve bytes hold the class header but not the 41-byte form, so the write throws after
  // attachment 201 was added, and the removal has to happen during unwinding.
  FastStreamBuffer tiny(12, false);
  ObjectStream s(tiny, true);
  EXPECT_THROW(s.InsertObject("h", h), StreamOverflow);
  EXPECT_FALSE(h.HasAttachmentList());
}

TEST(Header, FastForm) {
  Header h;
  // 12 bytes up to the main block's length, 32 of main block, 4 more and 16 of second block give
  // 64. The attachment count at bytes 8 and 9 is 0, as extValue needs no attachment here.
  const Bytes expected =
      Cat({{'Q', 'E', 'L', 1, 7, 0, 8, 0, 0, 0, 32, 0}, Bytes(32, 0), {0, 0, 16, 0}, Bytes(16, 0)});
  EXPECT_EQ(Fast(h), expected);
  EXPECT_EQ(expected.size(), 64u);

  h.trnCode = 18370;
  h.trnNumber = 42;
  h.extValue = 5;
  Header back;
  ReadFast(back, Fast(h));
  EXPECT_EQ(back.trnCode, 18370);
  EXPECT_EQ(back.trnNumber, 42);
  EXPECT_EQ(back.extValue, 5u);
}

// Held attachments and a header already written or read take the general road; both roads agree.
TEST(Header, FastFormWithAttachmentsAndNested) {
  Header plain;
  plain.trnCode = 5;
  const Bytes plainBytes = Fast(plain);
  Header h;
  h.trnCode = 5;
  h.SetAttachment(300, "app");
  Bytes expected = plainBytes;
  // Byte 8 is the low byte of the attachment count, and the entry follows the count at byte 10:
  // key 0x012C is 300, then length 3 and the text.
  expected[8] = 1;
  const Bytes entry{0x2C, 0x01, 3, 0, 'a', 'p', 'p'};
  expected.insert(expected.begin() + 10, entry.begin(), entry.end());
  EXPECT_EQ(Fast(h), expected);

  Header back;
  ReadFast(back, expected);
  std::string value;
  EXPECT_TRUE(back.GetAttachment(300, value));
  EXPECT_EQ(value, "app");
  // The same object is read again on purpose: it still holds key 300, which the empty list must
  // clear.
  ReadFast(back, plainBytes);  // an empty list read leaves none held
  EXPECT_EQ(back.AttachmentCount(), 0u);
  EXPECT_EQ(back.trnCode, 5);

  // Inside an object whose class header is already out: the body alone.
  FastStreamBuffer buf;
  FastInsertContext c(buf);
  c.headerWritten = true;
  plain.InsertFaster(c);
  // The class header is the first 8 bytes, so 56 of the 64 remain.
  const Bytes body(plainBytes.begin() + 8, plainBytes.end());
  EXPECT_EQ(BytesOf(buf), body);
  FastStreamBuffer view(body.data(), static_cast<uint32_t>(body.size()));
  // No prelude is needed, because headerRead tells the reader that the class header has already
  // been consumed.
  FastExtractContext r(view, nullptr);
  r.headerRead = true;
  Header nested;
  nested.ExtractFaster(r);
  EXPECT_EQ(nested.trnCode, 5);
  EXPECT_EQ(view.Remaining(), 0u);
}

// A message with a Header part and a field of its own.
struct TaggedHeader : Header {
  KX_CLASS_IDENTITY(60211, "TaggedHeader")
  void InsertFaster(FastInsertContext& c) override {
    // The Header part goes first and the tag last; ExtractFaster must keep the same order.
    Header::InsertFaster(c);
    kx_stream_ns::PutRaw32(c.buffer, tag);
  }
  void ExtractFaster(FastExtractContext& c) override {
    Header::ExtractFaster(c);
    tag = kx_stream_ns::GetRaw32(c.buffer);
  }
  uint32_t tag = 0;
};

// The typed stream entries give the context road's bytes; a derived object held as a Header goes
// through its own fast form, class code and field included.
TEST(Header, TypedStreamEntries) {
  Header h;
  h.trnCode = 18370;
  h.extValue = 5;
  FastStreamBuffer buf;
  InsertFasterStream(buf, h);
  EXPECT_EQ(BytesOf(buf), Fast(h));
  Header back;
  ExtractFasterStream(buf, back);
  EXPECT_EQ(back.trnCode, 18370);
  EXPECT_EQ(back.extValue, 5u);
  EXPECT_EQ(buf.Remaining(), 0u);

  TaggedHeader tagged;
  tagged.trnCode = 3;
  tagged.tag = 0xA1B2C3D4;
  FastStreamBuffer out;
  // The cast hides the derived type. Treating the object as a plain Header would write code 7 and
  // drop the tag, giving 64 bytes instead of 68.
  InsertFasterStream(out, static_cast<Header&>(tagged));
  Bytes expected = Fast(tagged);
  EXPECT_EQ(expected.size(), 68u);
  EXPECT_EQ(expected[4] | expected[5] << 8, 60211);
  EXPECT_EQ(BytesOf(out), expected);
  TaggedHeader tagBack;
  ExtractFasterStream(out, static_cast<Header&>(tagBack));
  EXPECT_EQ(tagBack.trnCode, 3);
  EXPECT_EQ(tagBack.tag, 0xA1B2C3D4u);

  // A stream of another class is refused, as on the context road.
  out.readPos = 0;
  Header plain;
  EXPECT_THROW(ExtractFasterStream(out, plain), ClassMismatch);
}

TEST(Header, LongerMainBlockFromANewerPeer) {
  Header h;
  h.trnCode = 1;
  Bytes b = Fast(h);
  // Main block length 40: 8 extension bytes after the 32.
  b[10] = 40;
  const Bytes extra{1, 2, 3, 4, 5, 6, 7, 8};
  // The extension goes in at byte 44, right after the 32 known bytes and before the second block.
  b.insert(b.begin() + 12 + 32, extra.begin(), extra.end());
  Header back;
  ReadFast(back, b);
  EXPECT_EQ(back.trnCode, 1);
  EXPECT_EQ(back.MainBlock::Extension(), extra);
  EXPECT_EQ(Fast(back)[10], 40);
  EXPECT_EQ(Fast(back), b);

  // Copy construction drops the extension bytes, so the length falls back to 32, while assignment
  // carries them over.
  Header copied(back);
  EXPECT_EQ(Fast(copied)[10], 32);
  Header assigned;
  assigned = back;
  EXPECT_EQ(Fast(assigned), b);
  assigned = std::as_const(assigned);  // self-assignment
  EXPECT_EQ(Fast(assigned), b);

  // A main block of length 0 leaves every main field as it was.
  Bytes zero = Fast(h);
  zero[10] = 0;
  // Bytes 12 to 43 are the main block; they must go once its length says 0, or the second block
  // would be read from the wrong place.
  zero.erase(zero.begin() + 12, zero.begin() + 44);
  Header kept;
  kept.trnCode = 99;
  ReadFast(kept, zero);
  EXPECT_EQ(kept.trnCode, 99);
}

TEST(Header, ThroughTheRegistry) {
  Header h;
  h.trnCode = 3;
  Bytes b = Named(h);
  {
    FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
    ObjectStream s(view, false);
    CreatedObject created;
    ExtractNewObject(s, created);
    // The fatal check comes first because the static_cast below is valid only for a Header.
    ASSERT_NE(dynamic_cast<Header*>(created.object), nullptr);
    EXPECT_EQ(static_cast<Header*>(created.object)->trnCode, 3);
    created.Release();
  }
  // The lost byte is the last of iOpaque, so the class is already known when the data runs out and
  // the message can name it.
  b.pop_back();
  FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
  ObjectStream s(view, false);
  CreatedObject created;
  try {
    ExtractNewObject(s, created);
    FAIL() << "no exception";
  } catch (const StreamUnderflow& e) {
    EXPECT_STREQ(e.what(),
                 "stream underflow: ReadFromStream - unable to retrieve data: class (7) Header");
  }
}

TEST(MessageFramework, AdapterRefusesTheRawFormAndIdentityIsShared) {
  struct NoBlock : DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
    KX_CLASS_IDENTITY(19, "NoBlock")
  };
  NoBlock n;
  FastStreamBuffer buf;
  FastInsertContext c(buf);
  try {
    n.InsertFaster(c);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Faster is not supported with this object");
  }
  VerClsId a, b;
  std::thread t1([&] { a = NoBlock().GetVerClsId(); });
  std::thread t2([&] { b = NoBlock().GetVerClsId(); });
  // Both joins must come before a and b are read; until then each thread may still be writing its
  // own variable.
  t1.join();
  t2.join();
  EXPECT_EQ(a.code, 19);
  EXPECT_EQ(a.name, "NoBlock");
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kx_stream_test
