// Small message classes used by the stream tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stream/class_registry.h"
#include "stream/members.h"
#include "stream/object_stream.h"
#include "stream/tunnelled_pouch.h"

namespace kx_stream_test {

using namespace kx_stream_ns;

// Supplies the message objects that the stream tests write and read, and a helper that copies a
// buffer's filled part into a comparable vector. Each class states its identity in GetVerClsId and
// handles both directions in a single Stream method, where the insert flag selects writing or
// reading, so the member order is the same both ways. The codes and names must agree with the
// registrations in test_classes.cpp, because a pouch read back is created through the registry.
inline std::vector<uint8_t> BytesOf(const FastStreamBuffer& b) {
  return std::vector<uint8_t>(b.data, b.data + b.length);
}

// One plain 32-bit member; class code 60011.
struct OneInt : Streamable {
  int32_t value = 0;
  VerClsId GetVerClsId() const override { return VerClsId(60011); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMember(s, insert, "value", value, kPlain);
    return s;
  }
};

// Identified by name only (code 0).
struct NamedOnly : Streamable {
  std::string text;
  // With code 0 the name is the whole identity, so it must match the registered string letter for
  // letter.
  VerClsId GetVerClsId() const override { return VerClsId(0, "kx_stream_test::NamedOnly"); }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMember(s, insert, "text", text, kText);
    return s;
  }
};

// A dozen members of every common kind, with a nested object and a pouch; class code 60013.
struct Rich : Streamable {
  bool flag = false;
  int8_t tiny = 0;
  int16_t small = 0;
  uint32_t plain = 0;
  int64_t wide = 0;
  int32_t signedCompressed = 0;
  uint32_t count = 0;
  int64_t signed64 = 0;
  std::string name;
  char code[8] = {};
  unsigned char key[4] = {};
  std::vector<int32_t> numbers;
  std::vector<std::string> words;
  std::map<std::string, int32_t> rows;
  OneInt nested;
  Streamable* payload = nullptr;

  Rich() = default;
  // The payload is owned through a raw pointer, so a memberwise copy would make two destructors
  // release one object.
  Rich(const Rich&) = delete;
  Rich& operator=(const Rich&) = delete;
  ~Rich() override { DestroyStreamable(payload); }

  VerClsId GetVerClsId() const override { return VerClsId(60013); }
  // payload is absent here because it points to an object of any class; Stream sends it as a pouch
  // after these members.
  static constexpr auto kMembers = MemberList(
      Member("flag", &Rich::flag, kPlain), Member("tiny", &Rich::tiny, kPlain),
      Member("small", &Rich::small, kPlain), Member("plain", &Rich::plain, kPlain),
      Member("wide", &Rich::wide, kPlain),
      Member("signedCompressed", &Rich::signedCompressed, kCompressed),
      Member("count", &Rich::count, kCompressed), Member("signed64", &Rich::signed64, kCompressed),
      Member("name", &Rich::name, kText), Member("code", &Rich::code, kChars),
      Member("key", &Rich::key, kByteArray), Member("numbers", &Rich::numbers, kSequence),
      Member("words", &Rich::words, kSequence), Member("rows", &Rich::rows, kSequence),
      Member("nested", &Rich::nested, kNested));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    Streamable::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    // The final true makes this object the owner: reading releases the old payload and stores a
    // newly created one, or null when the pouch length is 0.
    StreamTunnelledPouch(s, insert, "payload", payload, true);
    return s;
  }
  // All eight bytes of code count, also those behind a NUL. Payloads match when both or neither
  // are a OneInt, and then by value.
  bool SameAs(const Rich& o) const {
    const auto* p = dynamic_cast<const OneInt*>(payload);
    const auto* q = dynamic_cast<const OneInt*>(o.payload);
    return flag == o.flag && tiny == o.tiny && small == o.small && plain == o.plain &&
           wide == o.wide && signedCompressed == o.signedCompressed && count == o.count &&
           signed64 == o.signed64 && name == o.name &&
           std::string(code, 8) == std::string(o.code, 8) && std::equal(key, key + 4, o.key) &&
           numbers == o.numbers && words == o.words && rows == o.rows &&
           nested.value == o.nested.value && (p == nullptr) == (q == nullptr) &&
           (!p || p->value == q->value);
  }
};

// Fills a Rich object with representative values.
void FillRich(Rich& r);

}  // namespace kx_stream_test
