// CoreClass: the common base of the core message classes.
#include "stream/core_class.h"

#include <algorithm>

#include "stream/block_copyable.h"
#include "stream/stream_exceptions.h"

using kx_stream_ns::StreamUnderflow;
using kx_stream_ns::detail::AttachmentEntry;

namespace {

[[noreturn]] void BadCount() { throw StreamUnderflow("Invalid brisko attachment size"); }
[[noreturn]] void BadElement() { throw StreamUnderflow("Invalid brisko attachment element size"); }

std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

CoreClass::CoreClass(const CoreClass& other) : Streamable(other) {
  if (other.m_attachments) m_attachments = std::make_unique<List>(*other.m_attachments);
}

CoreClass& CoreClass::operator=(const CoreClass& other) {
  if (this == &other) return *this;
  if (!other.m_attachments) {
    m_attachments.reset();
    return *this;
  }
  if (!m_attachments) m_attachments = std::make_unique<List>();
  m_attachments->clear();
  for (const auto& e : *other.m_attachments) {
    if (m_attachments->size() >= kMaxAttachmentCount) break;
    m_attachments->push_back(e);
  }
  return *this;
}

AttachmentEntry* CoreClass::Find(int16_t key) const {
  if (!m_attachments) return nullptr;
  for (auto& e : *m_attachments)
    if (e.key == key) return &e;
  return nullptr;
}

bool CoreClass::GetAttachment(int16_t key, std::string& value) const {
  const AttachmentEntry* e = Find(key);
  if (!e) return false;
  value.assign(e->bytes.begin(), e->bytes.end());
  return true;
}

bool CoreClass::GetAttachmentAt(int index, int16_t& key, std::string& value) const {
  if (!m_attachments || index < 0 || static_cast<size_t>(index) >= m_attachments->size())
    return false;
  const auto& e = (*m_attachments)[static_cast<size_t>(index)];
  key = e.key;
  value.assign(e.bytes.begin(), e.bytes.end());
  return true;
}

bool CoreClass::SetAttachment(int16_t key, int length, const void* bytes) {
  if (length < 0 || (length & 0x8000) || length > kMaxAttachmentSize) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (AttachmentEntry* e = Find(key)) {
    e->bytes.assign(p, p + length);
    return false;
  }
  if (!m_attachments) {
    m_attachments = std::make_unique<List>();
    m_attachments->reserve(6);
  }
  if (m_attachments->size() >= kMaxAttachmentCount) return false;
  m_attachments->push_back(AttachmentEntry{key, std::vector<uint8_t>(p, p + length)});
  return true;
}

bool CoreClass::RemoveAttachment(int16_t key) {
  if (!m_attachments) return true;
  auto it = std::find_if(m_attachments->begin(), m_attachments->end(),
                         [key](const AttachmentEntry& e) { return e.key == key; });
  if (it != m_attachments->end()) m_attachments->erase(it);
  if (m_attachments->empty()) m_attachments.reset();
  return true;
}

bool CoreClass::TakeAttachment(int16_t key, char* field, size_t fieldSize) {
  std::string value;
  if (!GetAttachment(key, value)) return false;
  RemoveAttachment(key);
  if (value.empty()) return false;
  std::memcpy(field, value.data(), std::min(fieldSize, value.size()));
  return true;
}

bool CoreClass::StartReading(uint32_t count) {
  if (count == 0) {
    m_attachments.reset();
    return false;
  }
  if (count > kMaxAttachmentCount) BadCount();
  if (m_attachments)
    m_attachments->clear();
  else
    m_attachments = std::make_unique<List>();
  return true;
}

void CoreClass::StreamAttachments(ObjectStream& s, int insert) {
  if (insert) {
    if (!m_attachments || m_attachments->empty()) {
      s.InsertCompressed("attachment", uint32_t{0});
      return;
    }
    s.InsertCompressed("Attachment size", static_cast<uint32_t>(m_attachments->size()));
    for (const auto& e : *m_attachments) {
      s.Insert("Attachment Entry Key", e.key);
      s.InsertString("Attachment Entry Value", AsText(e.bytes));
    }
    return;
  }
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (!StartReading(count)) return;
  std::string value;
  for (uint32_t i = 0; i < count; ++i) {
    int16_t key = 0;
    s.Extract("Attachment Entry Key", key);
    s.Extract("Attachment Entry Value", value);
    if (value.size() > static_cast<size_t>(kMaxAttachmentSize)) BadElement();
    SetAttachment(key, value);
  }
}

CoreClass::ObjectStream& CoreClass::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  StreamAttachments(s, insert);
  return s;
}

void CoreClass::StreamOutWithAttachment(ObjectStream& s, int16_t key, std::string_view value) {
  Streamable::Stream(s, 1);
  const size_t held = m_attachments ? m_attachments->size() : 0;
  const bool replaces = Find(key) != nullptr;
  const bool appends = !replaces && held < kMaxAttachmentCount;
  s.InsertCompressed("Attachment size", static_cast<uint32_t>(held + (appends ? 1 : 0)));
  for (size_t i = 0; i < held; ++i) {
    const AttachmentEntry& e = (*m_attachments)[i];
    s.Insert("Attachment Entry Key", e.key);
    s.InsertString("Attachment Entry Value", e.key == key ? value : AsText(e.bytes));
  }
  if (appends) {
    s.Insert("Attachment Entry Key", key);
    s.InsertString("Attachment Entry Value", value);
  }
}

bool CoreClass::StreamInTakingAttachment(ObjectStream& s, int16_t key, std::string& value) {
  Streamable::Stream(s, 0);
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (count > kMaxAttachmentCount) BadCount();
  // The list is emptied when entries arrive and kept only for entries other than `key`.
  m_attachments.reset();
  bool found = false;
  std::string entry;
  for (uint32_t i = 0; i < count; ++i) {
    int16_t k = 0;
    s.Extract("Attachment Entry Key", k);
    std::string& into = k == key ? value : entry;
    s.Extract("Attachment Entry Value", into);
    if (into.size() > static_cast<size_t>(kMaxAttachmentSize)) BadElement();
    if (k == key)
      found = true;
    else
      SetAttachment(k, entry);
  }
  return found;
}

bool CoreClass::StreamOut(ObjectStream& s) {
  Streamable::StreamOut(s);
  StreamAttachments(s, 1);
  return true;
}

void CoreClass::InsertFasterGeneral(FastInsertContext& c) {
  const size_t count = m_attachments ? m_attachments->size() : 0;
  Streamable::InsertFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(count));
  if (!count) return;
  for (const auto& e : *m_attachments) {
    kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(e.key));
    kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(e.bytes.size()));
    if (!e.bytes.empty()) c.buffer.Write(e.bytes.data(), e.bytes.size());
  }
}

void CoreClass::ExtractFasterGeneral(FastExtractContext& c) {
  Streamable::ExtractFaster(c);
  const uint16_t count = kx_stream_ns::GetRaw16(c.buffer);
  if (!StartReading(count)) return;
  std::vector<uint8_t> bytes;
  for (uint16_t i = 0; i < count; ++i) {
    const auto key = static_cast<int16_t>(kx_stream_ns::GetRaw16(c.buffer));
    const uint16_t length = kx_stream_ns::GetRaw16(c.buffer);
    bytes.resize(length);
    c.buffer.ReadFromStream(bytes.data(), length);
    if (length > kMaxAttachmentSize) BadElement();
    SetAttachment(key, length, bytes.data());
  }
}

namespace kx_stream_ns {

void SkipEmbeddedAttachmentsFaster(FastExtractContext& c) {
  const uint16_t count = GetRaw16(c.buffer);
  for (uint16_t i = 0; i < count; ++i) {
    GetRaw16(c.buffer);
    const uint16_t length = GetRaw16(c.buffer);
    if (length > c.buffer.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
    c.buffer.readPos += length;
  }
}

void StreamEmptyAttachments(ObjectStream& s, int insert) {
  if (insert) {
    s.InsertCompressed("attachment", uint32_t{0});
    return;
  }
  // Read as a nested list, which leaves the class header to the caller.
  CoreClass discarded;
  const bool headerDone = s.HeaderDone();
  s.SetHeaderDone(true);
  discarded.CoreClass::Stream(s, 0);
  s.SetHeaderDone(headerDone);
}

void InsertFasterNoAttachments(FastInsertContext& c) { PutRaw16(c.buffer, 0); }

}  // namespace kx_stream_ns
