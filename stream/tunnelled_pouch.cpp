// Objects of any class written and read as length-prefixed streams of their own.
#include "stream/tunnelled_pouch.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

void InsertStreamableIntoBuffer(FastStreamBuffer& buffer, ObjectStream& outer,
                                Streamable& payload) {
  {
    ObjectStream inner(buffer, true);
    inner.InsertObject("*pStreamable", payload);
  }
  outer.Insert("*pFastStreamBuffer", buffer);
}

namespace {

// Gives an object back to its factory, or deletes it when its class has none.
void Dispose(Streamable* object) {
  if (!object) return;
  if (QELFactoryBase* f = ClassRegistry::Instance().Find(object->GetVerClsId()))
    f->Release(object);
  else
    delete object;
}

}  // namespace

void StreamTunnelledPouch(ObjectStream& s, int insert, const char* name, Streamable*& payload,
                          bool owner) {
  if (insert) {
    if (!payload) {
      s.InsertCompressed(name, uint32_t{0});
      return;
    }
    FastStreamBuffer* threadBuf = nullptr;
    if (GetThreadFastStreamBuffer(threadBuf) && threadBuf->length == 0) {
      // Marks the thread buffer free again, also when the write fails.
      struct Release {
        FastStreamBuffer* b;
        ~Release() { b->length = b->readPos = 0; }
      } release{threadBuf};
      InsertStreamableIntoBuffer(*threadBuf, s, *payload);
    } else {
      FastStreamBuffer fresh(1024, true);
      InsertStreamableIntoBuffer(fresh, s, *payload);
    }
    return;
  }
  if (owner) {
    Dispose(payload);
    payload = nullptr;
  }
  // The inner stream is read in place where it lies whole in the outer buffer or block.
  std::string copy;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (!s.ExtractInPlace(name, bytes, size)) {
    s.Extract(name, copy);
    bytes = reinterpret_cast<const uint8_t*>(copy.data());
    size = static_cast<uint32_t>(copy.size());
  }
  if (size == 0) return;
  thread_local int depth = 0;
  if (depth >= kMaxPouchDepth)
    throw StreamUnderflow("tunnelled pouch nested deeper than " + std::to_string(kMaxPouchDepth) +
                          " levels");
  struct Level {
    Level() { ++depth; }
    ~Level() { --depth; }
  };
  FastStreamBuffer view(bytes, size);
  ObjectStream inner(view, false);
  Streamable* created = nullptr;
  {
    Level level;
    created = ExtractNewObjectPtr(inner);
  }
  if (owner) {
    payload = created;
    return;
  }
  std::unique_ptr<Streamable, void (*)(Streamable*)> hold(created, Dispose);
  if (!payload) throw std::logic_error("tunnelled pouch: no payload object to receive into");
  payload->AssignByStreaming(*created);
}

}  // namespace kx_stream_ns
