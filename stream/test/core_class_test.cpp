#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"
#include "stream/test/back_ends.h"
#include "stream/test/test_classes.h"

namespace kx_stream_test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Message : CoreClass {
  int32_t field = 0;
  VerClsId GetVerClsId() const override { return VerClsId(17); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMember(s, insert, "field", field, kPlain);
    return s;
  }
};
const StreamableRegistration<Message> kMessage(17, "kx_stream_test::Message");

Bytes Write(Message& m) {
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.SetHeaderDone(true);
  s.InsertObject("m", m);
  return BytesOf(buf);
}

void Read(Message& m, const Bytes& bytes) {
  FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ObjectStream s(view, false);
  s.SetHeaderDone(true);
  s.ExtractObject("m", m);
}

TEST(CoreClass, AccessorRules) {
  Message m;
  EXPECT_TRUE(m.SetAttachment(5, "one"));
  EXPECT_FALSE(m.SetAttachment(5, "second"));  // replaced, not added
  std::string v;
  EXPECT_TRUE(m.GetAttachment(5, v));
  EXPECT_EQ(v, "second");
  EXPECT_EQ(m.AttachmentCount(), 1u);
  EXPECT_FALSE(m.GetAttachment(6, v));
  EXPECT_EQ(v, "second");

  const std::string max(0x6000, 'x');
  EXPECT_TRUE(m.SetAttachment(7, max));
  EXPECT_FALSE(m.SetAttachment(8, std::string(0x6001, 'x')));
  EXPECT_FALSE(m.SetAttachment(8, -1, "x"));
  EXPECT_FALSE(m.GetAttachment(8, v));

  int16_t key = 0;
  EXPECT_TRUE(m.GetAttachmentAt(1, key, v));
  EXPECT_EQ(key, 7);
  EXPECT_FALSE(m.GetAttachmentAt(2, key, v));
  EXPECT_FALSE(m.GetAttachmentAt(-1, key, v));

  char field[4] = {};
  EXPECT_TRUE(m.TakeAttachment(5, field));
  EXPECT_EQ(std::string(field, 4), "seco");
  EXPECT_FALSE(m.GetAttachment(5, v));
  EXPECT_TRUE(m.RemoveAttachment(7));
  EXPECT_FALSE(m.HasAttachmentList());  // last entry removed: list deleted
}

TEST(CoreClass, ListLimitAndCopies) {
  Message m;
  for (int k = 0; k < 0x6000; ++k) ASSERT_TRUE(m.SetAttachment(static_cast<int16_t>(k), 1, "x"));
  EXPECT_FALSE(m.SetAttachment(0x6000, 1, "y"));  // full
  EXPECT_FALSE(m.SetAttachment(3, 1, "z"));       // replacing still works
  std::string v;
  EXPECT_TRUE(m.GetAttachment(3, v));
  EXPECT_EQ(v, "z");

  Message copy(m);
  EXPECT_EQ(copy.AttachmentCount(), 0x6000u);
  Message plain;
  copy = plain;
  EXPECT_FALSE(copy.HasAttachmentList());
  plain.SetAttachment(1, "a");
  plain = std::as_const(plain);  // self-assignment
  EXPECT_EQ(plain.AttachmentCount(), 1u);
  plain.Clear();
  EXPECT_FALSE(plain.HasAttachmentList());
}

TEST(CoreClass, NamedForm) {
  Message m;
  m.field = 1;
  EXPECT_EQ(Write(m), (Bytes{'Q', 'E', 'L', 1, 0x00, 1, 0, 0, 0}));

  m.SetAttachment(201, "ab");
  const Bytes withOne = Write(m);
  EXPECT_EQ(withOne, (Bytes{'Q', 'E', 'L', 1, 0x01, 201, 0, 0x02, 'a', 'b', 1, 0, 0, 0}));

  Message back;
  back.SetAttachment(9, "old");
  Read(back, withOne);
  EXPECT_EQ(back.AttachmentCount(), 1u);
  std::string v;
  EXPECT_TRUE(back.GetAttachment(201, v));
  EXPECT_EQ(v, "ab");
  // An empty list read deletes the existing one.
  Message empty;
  Read(back, Write(empty));
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST(CoreClass, RemovedEntriesLeaveNoTraceWhenTheirStorageIsReused) {
  // Entries removed and added again keep the order of adding, whatever storage they reuse.
  Message m;
  m.SetAttachment(1, std::string(40, 'a'));
  m.SetAttachment(2, "b");
  m.SetAttachment(3, std::string(30, 'c'));
  m.RemoveAttachment(1);
  m.RemoveAttachment(3);
  m.SetAttachment(4, "d");
  m.SetAttachment(5, "");
  int16_t key = 0;
  std::string v;
  const std::pair<int16_t, std::string> expected[] = {{2, "b"}, {4, "d"}, {5, ""}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.GetAttachmentAt(i, key, v));
    EXPECT_EQ(key, expected[i].first);
    EXPECT_EQ(v, expected[i].second);
  }
  EXPECT_FALSE(m.GetAttachmentAt(3, key, v));
  const Message copy(m);
  EXPECT_EQ(copy.AttachmentCount(), 3u);

  // A read into that object: a key sent twice keeps the later value in the first place.
  Message sender;
  sender.SetAttachment(7, "x");
  sender.SetAttachment(8, "y");
  Bytes bytes = Write(sender);
  // Key 8 becomes 7: the list on the wire holds 7 "x", then 7 "y".
  ASSERT_EQ(bytes[9], 8);
  bytes[9] = 7;
  Read(m, bytes);
  EXPECT_EQ(m.AttachmentCount(), 1u);
  EXPECT_TRUE(m.GetAttachment(7, v));
  EXPECT_EQ(v, "y");
  EXPECT_FALSE(m.GetAttachment(2, v));

  std::string moved = "kept";
  EXPECT_FALSE(m.MoveAttachment(9, moved));
  EXPECT_EQ(moved, "kept");
  EXPECT_TRUE(m.MoveAttachment(7, moved));
  EXPECT_EQ(moved, "y");
  EXPECT_FALSE(m.HasAttachmentList());
}

TEST(CoreClass, NamedFormLimits) {
  auto countOf = [](uint32_t n) {
    FastStreamBuffer buf;
    ObjectStream s(buf, true);
    s.InsertCompressed("c", n);
    Bytes b = BytesOf(buf);
    return b;
  };
  {
    Bytes b = countOf(0x6001);
    Message m;
    try {
      Read(m, b);
      FAIL() << "no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), "stream underflow: Invalid brisko attachment size");
    }
  }
  {
    // One entry of 0x6001 bytes.
    Bytes b = countOf(1);
    b.insert(b.end(), {1, 0});
    FastStreamBuffer lenBuf;
    ObjectStream ls(lenBuf, true);
    ls.InsertCompressed("l", uint32_t{0x6001});
    b.insert(b.end(), lenBuf.data + 4, lenBuf.data + lenBuf.length);
    b.insert(b.end(), 0x6001, 'x');
    b.insert(b.end(), {0, 0, 0, 0});
    Message m;
    try {
      Read(m, b);
      FAIL() << "no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), "stream underflow: Invalid brisko attachment element size");
    }
  }
}

TEST(CoreClass, FastForm) {
  Message m;
  m.SetAttachment(300, "xyz");
  FastStreamBuffer buf;
  FastInsertContext in(buf);
  m.InsertFaster(in);
  EXPECT_EQ(BytesOf(buf),
            (Bytes{'Q', 'E', 'L', 1, 17, 0, 8, 0, 1, 0, 0x2C, 0x01, 3, 0, 'x', 'y', 'z'}));
  Message back;
  StreamPrelude prelude;
  FastExtractContext out(buf, &prelude);
  back.ExtractFaster(out);
  std::string v;
  EXPECT_TRUE(back.GetAttachment(300, v));
  EXPECT_EQ(v, "xyz");
}

TEST(CoreClass, TypedValues) {
  Message m;
  bool ok = false;
  m.SetAttachmentValue(1, uint64_t{0x0102030405060708ULL}, ok);
  EXPECT_TRUE(ok);
  std::string raw;
  EXPECT_TRUE(m.GetAttachment(1, raw));
  EXPECT_EQ(raw, std::string("QEL\x01\x08\x07\x06\x05\x04\x03\x02\x01", 12));
  uint64_t back = 0;
  EXPECT_TRUE(m.GetAttachmentValue(1, back, true));
  EXPECT_EQ(back, 0x0102030405060708ULL);
  EXPECT_FALSE(m.GetAttachment(1, raw));

  OneInt nested;
  nested.value = 44;
  m.SetAttachmentValue(2, nested, ok);
  OneInt nestedBack;
  EXPECT_TRUE(m.GetAttachmentValue(2, nestedBack, false));
  EXPECT_EQ(nestedBack.value, 44);

  // Bytes without the prelude tag, or too short: false, value kept.
  int32_t value = 5;
  m.SetAttachment(3, "XEL\x01\x01\x00\x00\x00");
  EXPECT_FALSE(m.GetAttachmentValue(3, value, false));
  m.SetAttachment(4, std::string("QEL\x01\x01", 5));
  EXPECT_FALSE(m.GetAttachmentValue(4, value, false));
  EXPECT_EQ(value, 5);
}

// A GUID value is built in place: the same bytes as a stream holding it as member "value", and
// read back by that stream.
TEST(CoreClass, GuidValueBytesAreThoseOfAStream) {
  const KX_UUID cases[] = {
      KX_UUID{},
      KX_UUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}},
      KX_UUID{0xFFFFFFFF, 0xFFFF, 0x8000, {0xFF, 0x80, 0x7F, 0, 0, 0x40, 0xC0, 0xFF}},
  };
  for (const KX_UUID& id : cases) {
    FastStreamBuffer buf;
    {
      ObjectStream s(buf, true);
      s.Insert("value", id);
    }
    const std::string bytes = CoreClass::EncodeValue(id);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), BytesOf(buf)) << id.Data1;
    KX_UUID back{1, 2, 3, {}};
    EXPECT_TRUE(CoreClass::DecodeValue(bytes, back));
    EXPECT_EQ(back, id);
  }
}

TEST(ScopedAttachments, RemovedAfterTheScopeEvenOnThrow) {
  Message m;
  m.SetAttachment(1, "keep");
  try {
    ScopedAttachments scope(m);
    scope.Add(2, "tmp");
    scope.AddValue(3, int16_t{7});
    const char three[3] = {'a', 'b', 'c'};
    scope.AddChars(4, three);
    EXPECT_EQ(m.AttachmentCount(), 4u);
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(m.AttachmentCount(), 1u);
  ScopedAttachments scope(m);
  scope.Add(1, "x");  // a caller's own key is removed too
  {
    ScopedAttachments inner(m);
    inner.Add(9, "y");
  }
  EXPECT_EQ(m.AttachmentCount(), 1u);
}

using KeyedList = std::vector<std::pair<int16_t, std::string>>;

// Writes `kept` and `added` values with the held list through StreamOutWithValues or, as the
// reference, by setting the kept ones and adding the others for the write with
// ScopedAttachments. A case lists its keys in the order of the table.
struct ValuesMessage : CoreClass {
  KeyedList kept, added;
  bool reference = false;
  int32_t field = 5;
  VerClsId GetVerClsId() const override { return VerClsId(17); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    if (!insert) {
      CoreClass::Stream(s, insert);
    } else if (reference) {
      for (const auto& [key, value] : kept) SetAttachment(key, value);
      ScopedAttachments scope(*this);
      for (const auto& [key, value] : added) scope.Add(key, value);
      CoreClass::Stream(s, insert);
    } else {
      WrittenValues<5, 69, 9, 71, 65, 129, -63, 64, 0, 3, 67, 68> values;
      for (const auto& [key, value] : kept) values.Keep(key, value);
      for (const auto& [key, value] : added) values.Add(key, value);
      StreamOutWithValues(s, values.View());
    }
    StreamMember(s, insert, "field", field, kPlain);
    return s;
  }
};

TEST(CoreClass, WrittenValuesWriteAndKeepAsSetAndAddedForTheWrite) {
  const std::string tooLong(CoreClass::kMaxAttachmentSize + 1, 'L');
  struct Case {
    KeyedList held, kept, added;
  };
  // Keys equal mod 64 (negative ones too), held keys kept with the same or other bytes, held keys
  // added, values too long, and nothing at all to write.
  const Case cases[] = {
      {{{7, "a"}}, {}, {{71, "b"}}},
      {{{7, "a"}, {71, "b"}}, {}, {{71, "c"}}},
      {{{1, "a"}, {65, "b"}}, {}, {{65, "x"}, {129, "y"}, {-63, "z"}}},
      {{{0, ""}}, {}, {{64, "v"}, {0, "w"}}},
      {{{3, "h"}, {4, "i"}}, {}, {{3, tooLong}, {67, "q"}, {68, tooLong}}},
      {{}, {{5, "k"}, {9, "m"}}, {{71, "b"}}},
      {{{9, "old"}, {7, "a"}, {5, "k"}}, {{5, "k"}, {9, "new"}}, {{0, "w"}}},
      {{{69, "h"}, {3, "x"}}, {{5, tooLong}, {69, tooLong}, {9, ""}}, {{3, "y"}}},
      {{}, {}, {}},
      {{{5, "k"}}, {{5, "k"}}, {{3, tooLong}}},
      // Kept values of 17 to 32 bytes that differ in their last or a middle byte only, or not
      // at all; added ones across the lengths the copy tells apart.
      {{{9, std::string(25, 'a')}, {5, std::string(17, 'b') + "x"}},
       {{5, std::string(17, 'b') + "y"}, {9, std::string(25, 'a')}},
       {{0, std::string(33, 'c')}, {3, std::string(8, 'd')}, {67, "efg"}, {68, "hijklm"}}},
      {{{69, std::string(31, 'e')}}, {{69, std::string(12, 'e') + "f" + std::string(18, 'e')}}, {}},
  };
  for (const Case& c : cases) {
    ValuesMessage direct, reference;
    reference.reference = true;
    for (ValuesMessage* m : {&direct, &reference}) {
      for (const auto& [key, value] : c.held) m->SetAttachment(key, value);
      m->kept = c.kept;
      m->added = c.added;
    }
    const auto written = [](ValuesMessage& m) {
      // A copy on every back end first (a chain of small blocks takes the entry by entry
      // write), then the write that leaves its traces on the message.
      WriteOnEveryBackEnd([&m](ObjectStream& s) {
        ValuesMessage copy = m;
        s.SetHeaderDone(true);
        s.InsertObject("m", copy);
      });
      FastStreamBuffer buf;
      ObjectStream s(buf, true);
      s.SetHeaderDone(true);
      s.InsertObject("m", m);
      return BytesOf(buf);
    };
    const auto held = [](ValuesMessage& m) {
      KeyedList list;
      for (size_t i = 0; i < m.AttachmentCount(); ++i)
        list.emplace_back(m.AttachmentKeyAt(i), m.AttachmentBytesAt(i));
      return list;
    };
    const size_t n = &c - cases;
    // Twice: a second write finds the kept values held.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(written(direct), written(reference)) << n;
      EXPECT_EQ(held(direct), held(reference)) << n;
      EXPECT_EQ(direct.HasAttachmentList(), reference.HasAttachmentList()) << n;
    }
  }
}

TEST(CoreClass, GuidValueTakenInPlaceAsTheStreamReadsIt) {
  const KX_UUID id{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string encoded = CoreClass::EncodeValue(id);
  ASSERT_EQ(encoded.size(), 25u);
  // The outcome of a read: the value or false.
  auto outcome = [](bool ok, const KX_UUID& v) {
    return ok ? std::to_string(v.Data1) + "/" + std::to_string(v.Data2) + "/" +
                    std::to_string(v.Data3) + "/" + std::string(v.Data4, v.Data4 + 8)
              : std::string("false");
  };
  // The read through a stream, which refuses with StreamUnderflow (ClassMismatch among them).
  auto general = [&](const std::string& bytes) {
    KX_UUID v{};
    NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ObjectStream s(view, false);
    try {
      s.Extract("value", v);
    } catch (const kx_stream_ns::StreamUnderflow&) {
      return outcome(false, v);
    }
    return outcome(true, v);
  };
  auto decoded = [&](const std::string& bytes) {
    KX_UUID v{};
    const bool ok = CoreClass::DecodeValue(bytes, v);
    return outcome(ok, v);
  };
  auto with = [&](size_t at, char byte) {
    std::string b = encoded;
    b[at] = byte;
    return b;
  };
  const std::string cases[] = {
      encoded,
      encoded + "trailing",
      encoded.substr(0, 24),                                   // cut
      with(3, 0),                                              // another flags byte
      with(4, char(0xF2)),                                     // another class
      with(6, char(0x86)),                                     // another version
      with(16, 7),                                             // Data4 counted 7
      with(16, 9),                                             // counted 9: refused
      encoded.substr(0, 16) + "\x07" + encoded.substr(17, 7),  // counted 7, 7 bytes
  };
  for (const std::string& c : cases) EXPECT_EQ(decoded(c), general(c)) << c.size();
  EXPECT_EQ(decoded(encoded), outcome(true, id));
}

TEST(AttachmentTaker, TakenEntriesLeaveOnceAndTheOthersKeepTheirOrder) {
  auto keysOf = [](const Message& m) {
    std::vector<int16_t> keys;
    int16_t key = 0;
    std::string v;
    for (int i = 0; m.GetAttachmentAt(i, key, v); ++i) keys.push_back(key);
    return keys;
  };
  using Keys = TakenKeys<int16_t{2}, int16_t{4}, int16_t{-3}, int16_t{300}>;
  Message m;
  for (int16_t key : {1, 2, 3, -3, 4, 5}) m.SetAttachment(key, std::to_string(key));
  {
    AttachmentTaker take(m, Keys{});
    std::string_view bytes;
    ASSERT_TRUE(take.Find(4, bytes));
    EXPECT_EQ(bytes, "4");
    EXPECT_FALSE(take.Find(300, bytes));  // one of its keys, absent
    EXPECT_FALSE(take.Find(1, bytes));    // not one of its keys
    take.Take(4);
    take.Take(-3);
    EXPECT_FALSE(take.Find(4, bytes));
    EXPECT_EQ(m.AttachmentCount(), 6u);  // nothing leaves before the end
  }
  EXPECT_EQ(keysOf(m), (std::vector<int16_t>{1, 2, 3, 5}));
  // A take that throws still closes the list up; taking every entry deletes the list.
  try {
    AttachmentTaker take(m, Keys{});
    take.Take(2);
    throw std::runtime_error("refused");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(keysOf(m), (std::vector<int16_t>{1, 3, 5}));
  Message two;
  two.SetAttachment(4, "x");
  two.SetAttachment(2, "y");
  {
    AttachmentTaker take(two, Keys{});
    take.Take(2);
    take.Take(4);
  }
  EXPECT_FALSE(two.HasAttachmentList());
}

struct Block8 {
  int32_t a;
  int32_t b;
};

TEST(BlockCopyable, ExtensionBytesAndShortBlocks) {
  using Part = BlockCopyableExtension<Block8>;
  auto read = [](Part& p, const Bytes& bytes) {
    FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    p.ExtractBlockFaster(view);
  };
  auto write = [](const Part& p) {
    FastStreamBuffer buf;
    p.InsertBlockFaster(buf);
    return BytesOf(buf);
  };
  Part p;
  p.a = 1;
  p.b = 2;
  EXPECT_EQ(write(p), (Bytes{8, 0, 1, 0, 0, 0, 2, 0, 0, 0}));

  // A longer block keeps its excess and sends it on; a copy drops it, assignment keeps it.
  read(p, {12, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_EQ(p.a, 3);
  EXPECT_EQ(p.b, 4);
  EXPECT_EQ(write(p), (Bytes{12, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
  Part copied(p);
  EXPECT_EQ(write(copied).size(), 10u);
  Part assigned;
  assigned = p;
  EXPECT_EQ(write(assigned), write(p));

  // A shorter block fills its prefix; length 0 changes nothing.
  read(p, {4, 0, 9, 0, 0, 0});
  EXPECT_EQ(p.a, 9);
  EXPECT_EQ(p.b, 4);
  read(p, {0, 0});
  EXPECT_EQ(p.a, 9);

  // Short data raises the stream layer's underflow and leaves the block as it was.
  EXPECT_THROW(read(p, {8, 0, 1, 2}), StreamUnderflow);
  EXPECT_EQ(p.a, 9);

  EmptyBlockCopyableExtension empty;
  FastStreamBuffer buf;
  empty.InsertBlockFaster(buf);
  EXPECT_EQ(BytesOf(buf), (Bytes{0, 0}));
}

}  // namespace
}  // namespace kx_stream_test

namespace kx_stream_test {
namespace {

TEST(RawForm, StringsWithSixteenBitLengths) {
  FastStreamBuffer buf;
  InsertFastString16(buf, "ab");
  InsertFastStringVector16(buf, {"x", ""});
  EXPECT_EQ(BytesOf(buf), (std::vector<uint8_t>{2, 0, 'a', 'b', 2, 0, 1, 0, 'x', 0, 0}));
  std::string s;
  std::vector<std::string> v;
  ExtractFastString16(buf, s);
  ExtractFastStringVector16(buf, v);
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(v, (std::vector<std::string>{"x", ""}));
  EXPECT_THROW(InsertFastString16(buf, std::string(0x10000, 'x')), StreamOverflow);

  const std::vector<uint8_t> shortData{0xFF, 0xFF, 'a'};
  FastStreamBuffer view(shortData.data(), 3);
  EXPECT_THROW(ExtractFastString16(view, s), StreamUnderflow);
}

}  // namespace
}  // namespace kx_stream_test
