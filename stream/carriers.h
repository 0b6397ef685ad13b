// The envelopes of the servers' protocols. A carrier holds one message object of any registered
// class (its payload) and sends it as a nested stream of its own, so the receiver rebuilds it
// through the class registry. BlindCarrierMessage adds the transaction header; handlers receive
// Request objects and answer with Reply objects, whose copies copy the payload by its class.
#pragma once

#include <cstdint>

#include "stream/core_class.h"
#include "stream/header.h"
#include "stream/message_framework.h"
#include "stream/object_stream.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {

using kx_stream_ns::ObjectStream;
using kx_stream_ns::Streamable;

class BlindCarrier : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
  using Base = kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass>;

 public:
  static constexpr uint16_t kClassCode = 5;

  // No payload; the carrier owns whatever it is given later by copy or by reading.
  BlindCarrier() = default;
  // With `byClass` the copy holds a new, empty object of the payload's class; without it a
  // clone of the payload.
  BlindCarrier(const BlindCarrier& other, bool byClass);
  BlindCarrier(const BlindCarrier& other) : BlindCarrier(other, false) {}
  BlindCarrier& operator=(const BlindCarrier& other) {
    Assign(other, false);
    return *this;
  }
  ~BlindCarrier() override;

  KX_CLASS_IDENTITY(kClassCode, "BlindCarrier")
  // Attachments, then the payload pouch.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Called whenever the payload pointer may have changed.
  virtual void OnPayloadChanged() {}

  // The payload, or one shared empty object when there is none: never null.
  Streamable* GetPayload() const;
  Streamable* PayloadOrNull() const { return m_payload; }
  bool OwnsPayload() const { return m_owner; }
  // With `copy` the carrier owns a clone of `object`; without it the carrier keeps the pointer
  // and does not own the object, which must outlive the carrier's use of it. An owned old
  // payload is disposed of.
  void SetPayload(Streamable* object, bool copy);

 protected:
  // Attachments assigned; a source payload is prepared by class (`byClass`) or cloned; a source
  // without payload leaves this carrier's payload as it was.
  void Assign(const BlindCarrier& other, bool byClass);
  // Keeps an owned payload of the source's class, else owns a new, empty one of that class.
  void PreparePayloadByClass(const Streamable& source);
  void StorePayloadClone(const Streamable& source);
  // Reads or writes the attachments and the payload pouch.
  void StreamCarrierPart(ObjectStream& s, int insert);

  Streamable* m_payload = nullptr;
  bool m_owner = true;

 private:
  void DisposeOwnedPayload();
};

class BlindCarrierMessage : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrier> {
  using Base = kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrier>;

 public:
  static constexpr uint16_t kClassCode = 9;

  BlindCarrierMessage() = default;
  // Carries `payload` without owning it.
  explicit BlindCarrierMessage(Streamable* payload);
  // The header copy drops the header's kept extension bytes.
  BlindCarrierMessage(const BlindCarrierMessage& other, bool byClass);
  BlindCarrierMessage(const BlindCarrierMessage& other) : BlindCarrierMessage(other, false) {}
  BlindCarrierMessage& operator=(const BlindCarrierMessage& other) {
    Assign(other, false);
    return *this;
  }
  ~BlindCarrierMessage() override = default;

  KX_CLASS_IDENTITY(kClassCode, "BlindCarrierMessage")
  // Attachments, payload pouch, then "header".
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  Header header;

 protected:
  // The carrier's assignment, then the whole header (extension bytes and attachments too).
  void Assign(const BlindCarrierMessage& other, bool byClass);
};

// Request and Reply: payload copies by class code, each envelope with its own table of classes
// (payload_copy.h); a typed pointer to the payload is kept current.
template <uint16_t Code, bool (*CopiesClass)(uint16_t)>
class Envelope : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrierMessage> {
  using Base = kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<BlindCarrierMessage>;

 public:
  Envelope() = default;
  // Carries `payload` without owning it.
  explicit Envelope(Streamable* payload) : Base(payload) { OnPayloadChanged(); }
  Envelope(const Envelope& other) : Base(other, true) { CopyPayloadFrom(other); }
  Envelope& operator=(const Envelope& other) {
    if (this == &other) return *this;
    BlindCarrierMessage::Assign(other, true);
    CopyPayloadFrom(other);
    return *this;
  }
  ~Envelope() override = default;

  void OnPayloadChanged() override { m_typedPayload = dynamic_cast<CoreClass*>(m_payload); }
  // The payload as a message class, or null when there is none or it is no CoreClass.
  CoreClass* TypedPayload() const { return m_typedPayload; }
  template <typename T>
  T* PayloadAs() const {
    return dynamic_cast<T*>(m_payload);
  }

 protected:
  CoreClass* m_typedPayload = nullptr;

 private:
  void CopyPayloadFrom(const Envelope& other);
};

class Request : public Envelope<11, &RequestCopiesClass> {
 public:
  using Envelope::Envelope;
  KX_CLASS_IDENTITY(11, "Request")
};

class Reply : public Envelope<13, &ReplyCopiesClass> {
 public:
  using Envelope::Envelope;
  KX_CLASS_IDENTITY(13, "Reply")
};

extern template class Envelope<11, &RequestCopiesClass>;
extern template class Envelope<13, &ReplyCopiesClass>;

}  // namespace kx_core_ns
