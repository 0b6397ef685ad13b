// Root of every serialisable object, with its class identity (code and name) and the version
// carried in the class header that precedes the outermost object of a stream.
#include "stream/streamable.h"

#include <cstring>

#include "stream/class_registry.h"
#include "stream/fast_stream_buffer.h"
#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

namespace {

// The header of `object`; a class with a code writes no name, so none is built.
void InsertClassHeader(ObjectStream& s, const Streamable& object) {
  const uint16_t code = object.GetClassCode();
  if (code != 0 && s.PutCodedClassHeader(code)) {
    s.SetHeaderDone(true);
    return;
  }
  VerClsId id = code != 0 ? VerClsId(code) : object.GetVerClsId();
  ClsVersion version(7, 0);
  s.SetHeaderDone(true);
  s.InsertObject("verClsId", id);
  s.InsertObject("clsVersion", version);
}

}  // namespace

ObjectStream& Streamable::Stream(ObjectStream& s, int insert) {
  if (s.HeaderDone()) return s;  // nested objects never carry a header
  if (insert) {
    InsertClassHeader(s, *this);
    return s;
  }
  const uint16_t code = GetClassCode();
  VerClsId id(0);  // reading sets code and name: no default name to build
  ClsVersion version;
  ExtractClassHeader(s, id, version);
  // A known code matches by the code alone; a name-only class compares whole identities.
  if (code == 0 || code != id.code) {
    const VerClsId expected = GetVerClsId();
    if (expected != id) throw ClassMismatch(expected, id);
  }
  return s;
}

bool Streamable::StreamOut(ObjectStream& s) {
  if (!s.HeaderDone()) InsertClassHeader(s, *this);
  return true;
}

VerClsId Streamable::GetVerClsId() const { return VerClsId(0, "kx_stream_ns::Streamable"); }

namespace {

void PutPrelude(FastInsertContext& c) {
  if (!c.prelude.insertPending) return;
  auto& b = c.buffer;
  if (b.capacity - b.length < 4 && !b.Grow(4))
    throw StreamOverflow("FastStreamBuffer::Write failed while writing flags");
  b.Write(c.prelude.Bytes(), 4);
  c.prelude.insertPending = 0;
}

}  // namespace

uint16_t Streamable::GetClassCode() const { return GetVerClsId().code; }

void Streamable::InsertClassHeaderFaster(FastInsertContext& c) {
  const uint16_t code = GetClassCode();
  if (PutRawHeaderInPlace(c, code, 0)) return;
  c.headerWritten = true;
  PutPrelude(c);
  VerClsId(code).InsertFaster(c);
  ClsVersion version(8, 0);
  version.InsertFaster(c);
}

void Streamable::ExtractClassHeaderFaster(FastExtractContext& c) {
  c.headerRead = true;
  if (c.prelude && c.prelude->checkPending) c.prelude->CheckFirstExtract(c.buffer);
  // The code and the version straight from the bytes: no identity objects on the hot path.
  uint8_t le[2];
  c.buffer.ReadValue(le, 2);
  const auto code = static_cast<uint16_t>(le[0] | le[1] << 8);
  // A known code matches by the code alone; a name-only class compares whole identities.
  const uint16_t expectedCode = GetClassCode();
  if (expectedCode == 0 || expectedCode != code) {
    const VerClsId expected = GetVerClsId();
    const VerClsId id(code);
    if (expected != id) throw ClassMismatch(expected, id);
  }
  unsigned version = 0;  // a version already read stands for none here
  if (!c.versionRead) {
    c.buffer.ReadValue(le, 2);
    c.versionRead = true;
    version = unsigned{le[0]} * 100 + le[1];
  }
  if (version != kRawVersion) throw WrongProtocolVersion(VerClsId(code), version);
}

void Streamable::AssignByStreaming(const Streamable& src) {
  if (src.GetVerClsId() != GetVerClsId()) throw incompatible();
  if (&src == this) return;
  NTLSStorage::FastStreamBuffer buffer(1024, true);
  ObjectStream s(buffer, true);
  s.InsertObject("source", const_cast<Streamable&>(src));
  s.Reset();
  s.ExtractObject("*this", *this);
}

Streamable* Streamable::CloneByStreaming() const {
  NTLSStorage::FastStreamBuffer buffer(1024, true);
  ObjectStream s(buffer, true);
  s.InsertObject("*this", const_cast<Streamable&>(*this));
  s.Reset();
  return ExtractNewObjectPtr(s);
}

// ---- VerClsId ----

ObjectStream& VerClsId::Stream(ObjectStream& s, int insert) {
  if (insert) {
    s.Insert("Class Code", code);
    if (code == 0) s.InsertString("Class Name", GetName());
  } else {
    s.Extract("Class Code", code);
    // A code read from the wire comes without a name: the registry supplies it on demand.
    name.clear();
    if (code == 0) s.Extract("Class Name", name);
  }
  return s;
}

const std::string& VerClsId::GetName() const {
  if (name.empty()) ClassRegistry::Instance().FindName(code, name);
  return name;
}

bool VerClsId::operator==(const VerClsId& other) const {
  if (code != other.code) return false;
  return code != 0 || GetName() == other.GetName();
}

void VerClsId::InsertFaster(FastInsertContext& c) {
  const uint8_t le[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
  c.buffer.Write(le, 2);
}

void VerClsId::ExtractFaster(FastExtractContext& c) {
  uint8_t le[2];
  c.buffer.ReadValue(le, 2);
  code = static_cast<uint16_t>(le[0] | le[1] << 8);
  name.clear();
}

// ---- ClsVersion ----

ObjectStream& ClsVersion::Stream(ObjectStream& s, int insert) {
  if (insert) {
    s.InsertCompressed("ClsVersion code", static_cast<uint32_t>(Code()));
  } else {
    uint32_t v = 0;
    s.ExtractCompressed("ClsVersion code", v);
    major = static_cast<uint8_t>(v / 100);
    minor = static_cast<uint8_t>(v % 100);
  }
  return s;
}

void ClsVersion::InsertFaster(FastInsertContext& c) {
  if (c.versionWritten) return;
  const uint8_t b[2] = {major, minor};
  c.buffer.Write(b, 2);
  c.versionWritten = true;
}

void ClsVersion::ExtractFaster(FastExtractContext& c) {
  if (c.versionRead) return;
  uint8_t b[2];
  c.buffer.ReadValue(b, 2);
  major = b[0];
  minor = b[1];
  c.versionRead = true;
}

// ---- class header ----

void ExtractClassHeader(ObjectStream& s, VerClsId& id, ClsVersion& version) {
  s.SetHeaderDone(true);
  if (s.TakeCodedClassHeader(id.code)) {
    id.name.clear();
    version = ClsVersion(7, 0);
    return;
  }
  s.ExtractObject("verClsId", id);
  s.ExtractObject("clsVersion", version);
  if (version.Code() != kNamedVersion) throw WrongProtocolVersion(id, version.Code());
}

void SkipClassHeader(ObjectStream& s) {
  if (s.HeaderDone()) return;
  VerClsId id(0);  // reading sets code and name: no default name to build
  ClsVersion version;
  ExtractClassHeader(s, id, version);
}

}  // namespace kx_stream_ns
