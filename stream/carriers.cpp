// The envelopes of the servers' protocols.
#include "stream/carriers.h"

#include <memory>

#include "stream/class_registry.h"
#include "stream/sar_array.h"
#include "stream/tunnelled_pouch.h"

namespace kx_core_ns {

namespace {

// Gives an owned payload back to the factory of its class; an object whose class has no
// factory is deleted. Never throws.
void DisposePayload(Streamable* object) noexcept {
  if (!object) return;
  if (auto* factory = kx_stream_ns::ClassRegistry::Instance().Find(object->GetVerClsId()))
    factory->Release(object);
  else
    delete object;
}

using PayloadHold = std::unique_ptr<Streamable, void (*)(Streamable*)>;

}  // namespace

// ---- BlindCarrier ----

BlindCarrier::BlindCarrier(const BlindCarrier& other, bool byClass) : Base(other) {
  if (!other.m_payload) return;
  m_payload = byClass ? kx_stream_ns::CreateStreamable(other.m_payload->GetVerClsId())
                      : other.m_payload->CloneByStreaming();
}

BlindCarrier::~BlindCarrier() { DisposeOwnedPayload(); }

void BlindCarrier::DisposeOwnedPayload() {
  if (m_owner) DisposePayload(m_payload);
  m_payload = nullptr;
}

Streamable* BlindCarrier::GetPayload() const {
  static Streamable empty;
  return m_payload ? m_payload : &empty;
}

void BlindCarrier::SetPayload(Streamable* object, bool copy) {
  if (copy && object) {
    StorePayloadClone(*object);
    return;
  }
  // The carrier's own payload handed back to it stays as it is.
  if (object != m_payload || !object) {
    DisposeOwnedPayload();
    m_payload = object;
    m_owner = copy;
  }
  OnPayloadChanged();
}

void BlindCarrier::StorePayloadClone(const Streamable& source) {
  Streamable* clone =
      source.CloneByStreaming();  // before the old payload goes: it may be the source
  DisposeOwnedPayload();
  m_payload = clone;
  m_owner = true;
  OnPayloadChanged();
}

void BlindCarrier::PreparePayloadByClass(const Streamable& source) {
  if (!(m_owner && m_payload && m_payload->GetVerClsId() == source.GetVerClsId())) {
    PayloadHold fresh(kx_stream_ns::CreateStreamable(source.GetVerClsId()), DisposePayload);
    DisposeOwnedPayload();
    m_payload = fresh.release();
    m_owner = true;
  }
  OnPayloadChanged();
}

void BlindCarrier::Assign(const BlindCarrier& other, bool byClass) {
  if (this == &other) return;
  CoreClass::operator=(other);
  if (!other.m_payload) return;
  if (byClass)
    PreparePayloadByClass(*other.m_payload);
  else
    StorePayloadClone(*other.m_payload);
}

void BlindCarrier::StreamCarrierPart(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  if (insert) {
    kx_stream_ns::StreamTunnelledPouch(s, 1, "payload", m_payload, m_owner);
    return;
  }
  // A carrier without a payload object makes the decoded object its own.
  if (!m_payload) m_owner = true;
  struct Refresh {
    BlindCarrier& carrier;
    ~Refresh() { carrier.OnPayloadChanged(); }
  } refresh{*this};  // also when the read fails after the old payload was disposed of
  kx_stream_ns::StreamTunnelledPouch(s, 0, "payload", m_payload, m_owner);
}

ObjectStream& BlindCarrier::Stream(ObjectStream& s, int insert) {
  StreamCarrierPart(s, insert);
  return s;
}

// ---- BlindCarrierMessage ----

BlindCarrierMessage::BlindCarrierMessage(Streamable* payload) { SetPayload(payload, false); }

BlindCarrierMessage::BlindCarrierMessage(const BlindCarrierMessage& other, bool byClass)
    : Base(other, byClass), header(other.header) {}

void BlindCarrierMessage::Assign(const BlindCarrierMessage& other, bool byClass) {
  if (this == &other) return;
  BlindCarrier::Assign(other, byClass);
  header = other.header;
}

ObjectStream& BlindCarrierMessage::Stream(ObjectStream& s, int insert) {
  StreamCarrierPart(s, insert);
  kx_stream_ns::StreamMember(s, insert, "header", header, kx_stream_ns::kNested);
  return s;
}

// ---- Request and Reply ----

template <uint16_t Code, bool (*CopiesClass)(uint16_t)>
void Envelope<Code, CopiesClass>::CopyPayloadFrom(const Envelope& other) {
  OnPayloadChanged();
  if (m_payload && other.m_payload) CopyPayloadContent(*m_payload, *other.m_payload, CopiesClass);
}

template class Envelope<11, &RequestCopiesClass>;
template class Envelope<13, &ReplyCopiesClass>;

namespace {
using kx_stream_ns::StreamableRegistration;
const StreamableRegistration<BlindCarrier> kRegisterBlindCarrier(BlindCarrier::kClassCode,
                                                                 "BlindCarrier");
const StreamableRegistration<BlindCarrierMessage> kRegisterBlindCarrierMessage(
    BlindCarrierMessage::kClassCode, "BlindCarrierMessage");
const StreamableRegistration<Request> kRegisterRequest(11, "Request");
const StreamableRegistration<Reply> kRegisterReply(13, "Reply");
// Byte arrays travel in both envelopes (and are in both copy tables): registered here, every
// program that links the envelopes can read them.
const StreamableRegistration<SAR_char> kRegisterSarChar(111, "SAR_char");
const PayloadCopyRegistration<SAR_char> kCopySarChar(111);
}  // namespace

}  // namespace kx_core_ns
