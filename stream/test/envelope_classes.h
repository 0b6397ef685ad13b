// Element and payload classes of the array and envelope tests (class codes 60000 and up).
#pragma once

#include <cstdint>
#include <string>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/sar_array.h"

namespace kx_stream_test {

// A list element: a raw 32-bit id and an 8-byte name.
struct TestPkt : CoreClass {
  int32_t id = 0;
  char name[8] = {};
  kx_stream_ns::VerClsId GetVerClsId() const override {
    return kx_stream_ns::VerClsId(60021, "TestPkt");
  }
  static constexpr auto kMembers =
      kx_stream_ns::MemberList(kx_stream_ns::Member("id", &TestPkt::id, kx_stream_ns::kPlain),
                               kx_stream_ns::Member("name", &TestPkt::name, kx_stream_ns::kChars));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};

class SAR_TestPkt : public kx_core_ns::SAR_Array<TestPkt> {
 public:
  explicit SAR_TestPkt(uint32_t count = 20) : SAR_Array<TestPkt>(count) {}
  kx_stream_ns::VerClsId GetVerClsId() const override {
    return kx_stream_ns::VerClsId(60023, "SAR_TestPkt");
  }
};

// A payload whose copy assignment is registered for envelopes (code 60025) and one that has
// none (code 60027): both copy their text and a counter of copy assignments.
template <uint16_t Code>
struct TestPayload : CoreClass {
  std::string text;
  int32_t number = 0;
  int assignments = 0;
  static inline int live = 0;  // objects of this class in existence
  TestPayload() { ++live; }
  TestPayload(const TestPayload& o) : CoreClass(o), text(o.text), number(o.number) { ++live; }
  ~TestPayload() override { --live; }
  TestPayload& operator=(const TestPayload& o) {
    CoreClass::operator=(o);
    text = o.text;
    number = o.number;
    ++assignments;
    return *this;
  }
  kx_stream_ns::VerClsId GetVerClsId() const override { return kx_stream_ns::VerClsId(Code); }
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("text", &TestPayload::text, kx_stream_ns::kText),
      kx_stream_ns::Member("number", &TestPayload::number, kx_stream_ns::kCompressed));
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
};
using CopiedPayload = TestPayload<60025>;
using StreamedPayload = TestPayload<60027>;

}  // namespace kx_stream_test
