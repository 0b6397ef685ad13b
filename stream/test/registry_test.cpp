/*
 * Checks how a class code or name leads to a factory, and how the class header on the wire guards
 * reading. The tests share one registry, which look-ups, object creation and ExtractNewObject draw
 * on, so codes such as 998 and 999 must stay unregistered for them to hold. The remaining tests
 * compare exact header bytes, expect wrong versions and classes to be refused, and copy or pool
 * objects.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"
#include "stream/test/test_classes.h"

namespace kx_stream_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A factory that counts its deletions.
struct CountingFactory : QELFactory<OneInt> {
  explicit CountingFactory(int& d) : deleted(d) {}
  // Runs when the registry drops the factory, which makes its ownership visible to the test.
  ~CountingFactory() override { ++deleted; }
  int& deleted;
};

TEST(ClassRegistry, FirstRegistrationWins) {
  int deleted = 0;
  auto* first = new CountingFactory(deleted);
  RegisterStreamableClass(101, "First", first);
  RegisterStreamableClass(101, "Second", new CountingFactory(deleted));
  EXPECT_EQ(deleted, 1);  // the later factory is deleted
  EXPECT_EQ(ClassRegistry::Instance().Find(VerClsId(101)), first);
  std::string name;
  EXPECT_TRUE(ClassRegistry::Instance().FindName(101, name));
  EXPECT_EQ(name, "First");
  // Registering the same factory again keeps it.
  RegisterStreamableClass(101, "First", first);
  // Deleting it as a duplicate would leave the registry pointing at a destroyed factory.
  EXPECT_EQ(deleted, 1);
}

TEST(ClassRegistry, LookupRules) {
  auto& reg = ClassRegistry::Instance();
  // A non-zero code ignores the name, even the invalid default.
  VerClsId byCode;
  byCode.code = 60011;
  EXPECT_NE(reg.Find(byCode), nullptr);
  // Code 0 goes by name; an empty name finds nothing.
  EXPECT_NE(reg.Find(VerClsId(0, "kx_stream_test::NamedOnly")), nullptr);
  // A prefix of a registered name is no match.
  EXPECT_EQ(reg.Find(VerClsId(0, "kx_stream_test::Named")), nullptr);
  EXPECT_EQ(reg.Find(VerClsId(0, "")), nullptr);
  EXPECT_EQ(reg.Find(VerClsId(999)), nullptr);

  try {
    // CreateStreamable throws first; the outer call would only matter if an object came back.
    DestroyStreamable(CreateStreamable(VerClsId(999)));
    FAIL() << "no exception";
  } catch (const UnknownClass& e) {
    EXPECT_STREQ(e.what(), "unknown class: , class code 999");
  }
  EXPECT_NO_THROW(DestroyStreamable(nullptr));
  Streamable* made = CreateStreamable(VerClsId(60011));
  EXPECT_NE(dynamic_cast<OneInt*>(made), nullptr);
  DestroyStreamable(made);
}

TEST(VerClsId, NamesAndEquality) {
  VerClsId known(60011);
  EXPECT_EQ(known.GetName(), "kx_stream_test::OneInt");
  EXPECT_EQ(known.name, "kx_stream_test::OneInt");  // kept after the first look-up
  EXPECT_EQ(VerClsId(998).GetName(), "");
  EXPECT_EQ(VerClsId().GetName(), "**INVALID CLASS NAME**");

  // With a non-zero code the names do not count; with code 0 they decide.
  EXPECT_EQ(VerClsId(11, "a"), VerClsId(11, "b"));
  EXPECT_NE(VerClsId(11), VerClsId(13));
  EXPECT_EQ(VerClsId(0, "x"), VerClsId(0, "x"));
  EXPECT_NE(VerClsId(0, "x"), VerClsId(0, "y"));
}

// Writes prelude, class code and version without an object, so tests can build headers that no
// class here would send.
Bytes Header(uint16_t code, unsigned version) {
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  VerClsId id(code);
  // Splits the number in two: 701 becomes 7 and 1, 800 becomes 8 and 0.
  ClsVersion v(static_cast<uint8_t>(version / 100), static_cast<uint8_t>(version % 100));
  s.InsertObject("id", id);
  s.InsertObject("v", v);
  return BytesOf(buf);
}

TEST(ExtractNewObject, HeaderChecksComeFirst) {
  {
    // Version 800 on the named path is refused before the look-up (999 is unknown).
    Bytes b = Header(999, 800);
    FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
    ObjectStream s(view, false);
    CreatedObject created;
    try {
      ExtractNewObject(s, created);
      FAIL() << "no exception";
    } catch (const WrongProtocolVersion& e) {
      EXPECT_STREQ(e.what(), "stream underflow: unknown protocol version: ( 800 ) class code: 999");
    }
  }
  {
    // Version 700 passes the first check, so the same unknown code now gets as far as the look-up.
    Bytes b = Header(999, 700);
    FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
    ObjectStream s(view, false);
    CreatedObject created;
    EXPECT_THROW(ExtractNewObject(s, created), UnknownClass);
    EXPECT_EQ(created.object, nullptr);
  }
}

TEST(Streamable, HeaderOnceAndChecked) {
  // A nested object writes no header of its own.
  Rich r;
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.InsertObject("r", r);
  const Bytes b = BytesOf(buf);
  // After the four prelude bytes, 0x6D 0xEA is 0xEA6D with the low byte first: 60013, the code of
  // Rich.
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), (Bytes{0x6D, 0xEA, 0x85, 0x3C}));
  const Bytes again = Bytes(b.begin() + 8, b.end());
  // Looks for the header of OneInt, code 60011 or 0xEA6B. The bound adds 3 to i because size() - 3
  // is unsigned and would wrap around for a very short buffer.
  for (size_t i = 0; i + 3 < again.size(); ++i)
    EXPECT_FALSE(again[i] == 0x6B && again[i + 1] == 0xEA && again[i + 2] == 0x85 &&
                 again[i + 3] == 0x3C);

  // Version 701 fails although the class matches; another class is a mismatch.
  struct Case {
    Bytes bytes;
    const char* text;
  };
  Bytes v701 = Header(60011, 701);
  // A value of 1 follows the header, so the 5 checked below survives only if the header is refused
  // before the field is read.
  v701.insert(v701.end(), {1, 0, 0, 0});
  Bytes other = Header(60013, 700);
  other.insert(other.end(), {1, 0, 0, 0});
  const Case cases[] = {
      {v701, "stream underflow: unknown protocol version: ( 701 ) class code: 60011"},
      {other,
       "stream underflow: Expected: kx_stream_test::OneInt, class code 60011, read in: "
       "kx_stream_test::Rich, class code 60013"},
  };
  for (const auto& c : cases) {
    FastStreamBuffer view(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    ObjectStream in(view, false);
    OneInt o;
    o.value = 5;
    try {
      in.ExtractObject("o", o);
      ADD_FAILURE() << "no exception";
    } catch (const StreamUnderflow& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(o.value, 5);
  }
}

TEST(Streamable, NamedClassCarriesItsName) {
  NamedOnly n;
  n.text = "t";
  FastStreamBuffer buf;
  ObjectStream s(buf, true);
  s.InsertObject("n", n);
  const std::string name = "kx_stream_test::NamedOnly";
  // Code 0 announces a name: its length, 25, fits one byte, then come the characters, and the
  // version follows them.
  Bytes expected{'Q', 'E', 'L', 1, 0, 0, static_cast<uint8_t>(name.size())};
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0x85, 0x3C, 1, 't'});
  EXPECT_EQ(BytesOf(buf), expected);

  s.Reset();
  Streamable* back = ExtractNewObjectPtr(s);
  ASSERT_NE(dynamic_cast<NamedOnly*>(back), nullptr);
  EXPECT_EQ(static_cast<NamedOnly*>(back)->text, "t");
  DestroyStreamable(back);

  // A raw object's Stream leaves the stream untouched.
  FastStreamBuffer raw;
  ObjectStream r(raw, true);
  RawStreamable nothing;
  nothing.Stream(r, 1);
  EXPECT_EQ(raw.length, 0u);
  EXPECT_FALSE(r.HeaderDone());
}

TEST(Streamable, CopyAndCloneByStreaming) {
  Rich a;
  FillRich(a);
  Rich b;
  b.AssignByStreaming(a);
  EXPECT_TRUE(b.SameAs(a));
  b.AssignByStreaming(b);  // self: nothing happens
  EXPECT_TRUE(b.SameAs(a));

  OneInt o;
  EXPECT_THROW(o.AssignByStreaming(a), Streamable::incompatible);

  Streamable* c = a.CloneByStreaming();
  ASSERT_NE(dynamic_cast<Rich*>(c), nullptr);
  EXPECT_TRUE(static_cast<Rich*>(c)->SameAs(a));
  DestroyStreamable(c);
}

TEST(Streamable, RawHeader) {
  OneInt o;
  FastStreamBuffer buf;
  FastInsertContext in(buf);
  o.InsertFaster(in);
  o.InsertFaster(in);  // once per context
  // The context remembers that the header went out, so the second call adds nothing. After the
  // code, the raw header has 8 and 0 where the streamed form has 0x85 0x3C.
  EXPECT_EQ(BytesOf(buf), (Bytes{'Q', 'E', 'L', 1, 0x6B, 0xEA, 8, 0}));

  {
    StreamPrelude prelude;
    FastExtractContext out(buf, &prelude);
    EXPECT_NO_THROW(o.ExtractFaster(out));
  }
  // Each of the two spoils one part of the good header: 7 instead of 8 here, code 60013 instead of
  // 60011 below.
  const Bytes wrongVersion{'Q', 'E', 'L', 1, 0x6B, 0xEA, 7, 0};
  const Bytes wrongClass{'Q', 'E', 'L', 1, 0x6D, 0xEA, 8, 0};
  for (const Bytes& b : {wrongVersion, wrongClass}) {
    FastStreamBuffer view(b.data(), static_cast<uint32_t>(b.size()));
    StreamPrelude prelude;
    FastExtractContext out(view, &prelude);
    EXPECT_THROW(o.ExtractFaster(out), StreamUnderflow);
  }
}

TEST(QELPoolingFactory, ReusesClearedObjects) {
  struct Clearable : OneInt {
    void Clear() override { value = 0; }
  };
  QELPoolingFactory<Clearable> factory;
  Streamable* a = factory.Create();
  static_cast<Clearable*>(a)->value = 9;
  factory.Release(a);
  // Null must not enter the pool, or Create could hand it out later; the count stays at 1.
  factory.Release(nullptr);
  EXPECT_EQ(factory.PooledCount(), 1u);
  Streamable* b = factory.Create();
  // The same address shows reuse, and 0 instead of 9 shows that Clear ran before the object was
  // handed out again.
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<Clearable*>(b)->value, 0);
  factory.Release(b);
}

}  // namespace
}  // namespace kx_stream_test
