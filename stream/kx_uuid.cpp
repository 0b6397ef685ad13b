// The GUID value type and its stream member.
#include "stream/kx_uuid.h"

#include "stream/object_stream.h"
#include "stream/stream_exceptions.h"

bool KX_UUID::IsNil() const { return *this == KX_UUID{}; }

namespace kx_stream_ns {
namespace {

VerClsId UuidIdentity() { return VerClsId(KX_UUID::kClassCode, "KX_UUID"); }

}  // namespace

void InsertUuid(ObjectStream& s, const char* name, const KX_UUID& value) {
  if (!s.HeaderDone()) {
    // Set before the header is written, so that the id and version objects inserted below are not
    // themselves taken for outermost values.
    s.SetHeaderDone(true);
    if (!s.PutCodedClassHeader(KX_UUID::kClassCode)) {
      VerClsId id = UuidIdentity();
      ClsVersion version(7, 0);
      s.InsertObject("verClsId", id);
      s.InsertObject("clsVersion", version);
    }
  }
  s.Insert(name, value.Data1);
  s.Insert(name, value.Data2);
  s.Insert(name, value.Data3);
  s.Insert("Data4", value.Data4);
}

void ExtractUuid(ObjectStream& s, const char* name, KX_UUID& value) {
  if (!s.HeaderDone()) {
    VerClsId id(0);  // reading sets code and name: no default name to build
    ClsVersion version;
    ExtractClassHeader(s, id, version);
    // Only the class code decides; the name and version read are not compared.
    if (id.code != KX_UUID::kClassCode) throw ClassMismatch(UuidIdentity(), id);
  }
  // Filled as a local and assigned at the end, so a read that throws partway leaves the caller's
  // value unchanged.
  KX_UUID read;
  s.Extract(name, read.Data1);
  s.Extract(name, read.Data2);
  s.Extract(name, read.Data3);
  s.Extract("Data4", read.Data4);
  value = read;
}

}  // namespace kx_stream_ns
