// The value types that ObjectStream writes as small core classes: IPv4 address, date, time.
#include <netinet/in.h>

#include "core/sys/kx_date.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/object_stream.h"

namespace kx_stream_ns {

namespace {

// Value classes (IPv4 address, date, time) are core message classes: a class header only when
// outermost, then their attachment list, which is empty when written (the "compressed 0" in
// front of the value that other descriptions of these members give), then the value's fields.
// Attachments a peer might send are read and dropped with the temporary object.
template <typename V>
class ValueClass : public CoreClass {
 public:
  ValueClass(V& v, uint16_t code, const char* name) : value(v), id(code, name) {}
  VerClsId GetVerClsId() const override { return id; }
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamFields(s, insert, value);
    return s;
  }

 private:
  // Each field of a date or time is a compressed signed 32-bit value.
  static void StreamFields(ObjectStream& s, int insert, in_addr& a) {
    StreamMember(s, insert, "s_addr", a.s_addr, kRaw);
  }
  static void StreamFields(ObjectStream& s, int insert, kx_coreutils_ns::KXDate& d) {
    StreamMember(s, insert, "Day", d.m_day, kCompressedLowBits<int32_t>);
    StreamMember(s, insert, "Month", d.m_month, kCompressedLowBits<int32_t>);
    StreamMember(s, insert, "Year", d.m_year, kCompressedLowBits<int32_t>);
  }
  static void StreamFields(ObjectStream& s, int insert, kx_coreutils_ns::KXTime& t) {
    StreamMember(s, insert, "Millisecond", t.m_millisecond, kCompressedLowBits<int32_t>);
    StreamMember(s, insert, "Second", t.m_second, kCompressedLowBits<int32_t>);
    StreamMember(s, insert, "Minute", t.m_minute, kCompressedLowBits<int32_t>);
    StreamMember(s, insert, "Hour", t.m_hour, kCompressedLowBits<int32_t>);
  }

  V& value;
  VerClsId id;
};

template <typename V>
void InsertValue(ObjectStream& s, const char* name, const V& value, uint16_t code,
                 const char* cls) {
  V copy = value;
  ValueClass<V> v(copy, code, cls);
  s.InsertObject(name, v);
}

template <typename V>
void ExtractValue(ObjectStream& s, const char* name, V& value, uint16_t code, const char* cls) {
  ValueClass<V> v(value, code, cls);
  s.ExtractObject(name, v);
}

// A nested date or time on the buffer and data-streaming paths: the empty attachment list and the
// fields go straight into the stream, the same bytes the value class writes, without building
// one. Outermost values (which carry a class header) and the protocol path take the value class.
void InsertFields(ObjectStream& s, const kx_coreutils_ns::KXDate& d) {
  s.InsertCompressed("attachment", uint32_t{0});
  s.InsertCompressed("Day", static_cast<int32_t>(d.m_day));
  s.InsertCompressed("Month", static_cast<int32_t>(d.m_month));
  s.InsertCompressed("Year", static_cast<int32_t>(d.m_year));
}

void InsertFields(ObjectStream& s, const kx_coreutils_ns::KXTime& t) {
  s.InsertCompressed("attachment", uint32_t{0});
  s.InsertCompressed("Millisecond", static_cast<int32_t>(t.m_millisecond));
  s.InsertCompressed("Second", static_cast<int32_t>(t.m_second));
  s.InsertCompressed("Minute", static_cast<int32_t>(t.m_minute));
  s.InsertCompressed("Hour", static_cast<int32_t>(t.m_hour));
}

// Each field keeps the low bits of its compressed signed 32-bit value.
template <typename F>
void ExtractField(ObjectStream& s, const char* name, F& field) {
  int32_t v = 0;
  s.ExtractCompressed(name, v);
  field = static_cast<F>(v);
}

void ExtractFields(ObjectStream& s, kx_coreutils_ns::KXDate& d) {
  ReadAndDropAttachments(s);
  ExtractField(s, "Day", d.m_day);
  ExtractField(s, "Month", d.m_month);
  ExtractField(s, "Year", d.m_year);
}

void ExtractFields(ObjectStream& s, kx_coreutils_ns::KXTime& t) {
  ReadAndDropAttachments(s);
  ExtractField(s, "Millisecond", t.m_millisecond);
  ExtractField(s, "Second", t.m_second);
  ExtractField(s, "Minute", t.m_minute);
  ExtractField(s, "Hour", t.m_hour);
}

}  // namespace

void ObjectStream::InsertInAddr(const char* name, const in_addr& value) {
  InsertValue(*this, name, value, 3, "in_addr");
}

void ObjectStream::ExtractInAddr(const char* name, in_addr& value) {
  ExtractValue(*this, name, value, 3, "in_addr");
}

void ObjectStream::InsertStreamable(const char* name, const kx_coreutils_ns::KXDate& value) {
  if (m_headerDone && !m_protocol)
    InsertFields(*this, value);
  else
    InsertValue(*this, name, value, 213, "KXDate");
}

void ObjectStream::ExtractStreamable(const char* name, kx_coreutils_ns::KXDate& value) {
  if (m_headerDone && !m_protocol)
    ExtractFields(*this, value);
  else
    ExtractValue(*this, name, value, 213, "KXDate");
}

void ObjectStream::InsertStreamable(const char* name, const kx_coreutils_ns::KXTime& value) {
  if (m_headerDone && !m_protocol)
    InsertFields(*this, value);
  else
    InsertValue(*this, name, value, 215, "KXTime");
}

void ObjectStream::ExtractStreamable(const char* name, kx_coreutils_ns::KXTime& value) {
  if (m_headerDone && !m_protocol)
    ExtractFields(*this, value);
  else
    ExtractValue(*this, name, value, 215, "KXTime");
}

}  // namespace kx_stream_ns
