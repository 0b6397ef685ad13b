// CoreClass: the common base of the core message classes.
#include "stream/core_class.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "stream/block_copyable.h"
#include "stream/raw_form.h"
#include "stream/short_bytes.h"
#include "stream/stream_exceptions.h"

using kx_stream_ns::StreamUnderflow;
using kx_stream_ns::detail::AttachmentEntry;

namespace {

[[noreturn]] void BadCount() { throw StreamUnderflow("Invalid brisko attachment size"); }
[[noreturn]] void BadElement() { throw StreamUnderflow("Invalid brisko attachment element size"); }

std::string_view AsText(const std::string& bytes) { return bytes; }

// Most bytes of a list entry besides its value: the key and the compressed length.
constexpr size_t kEntryOverhead = 2 + kx_stream_ns::CompressedMaxBytes(4);

// One list entry at q as the member writes give it: the key (2 bytes), the length, the value.
inline uint8_t* PutEntry(uint8_t* q, int16_t key, std::string_view value) {
  q[0] = static_cast<uint8_t>(key);
  q[1] = static_cast<uint8_t>(static_cast<uint16_t>(key) >> 8);
  q += 2;
  q += kx_stream_ns::EncodeCompressedTo(q, value.size(), 4, false);
  kx_stream_ns::CopyBytes(q, value.data(), value.size());
  return q + value.size();
}

}  // namespace

void CoreClass::ThrowBadElement() { BadElement(); }

CoreClass::CoreClass(const CoreClass& other) : Streamable(other) {
  if (!other.HasAttachmentList()) return;
  m_attachments = std::make_unique<List>();
  const List& from = *other.m_attachments;
  m_attachments->slots.assign(from.slots.begin(),
                              from.slots.begin() + static_cast<std::ptrdiff_t>(from.count));
  m_attachments->count = from.count;
  m_attachments->present = true;
}

CoreClass& CoreClass::operator=(const CoreClass& other) {
  if (this == &other) return *this;
  if (!other.HasAttachmentList()) {
    DropList();
    return *this;
  }
  List& list = EmptyList();
  const List& from = *other.m_attachments;
  for (size_t i = 0; i < from.count && list.count < kMaxAttachmentCount; ++i) {
    AttachmentEntry& e = NextSlot(from.slots[i].key);
    e.bytes.assign(from.slots[i].bytes);
    ++list.count;
  }
  return *this;
}

CoreClass::List& CoreClass::EmptyList() {
  if (!m_attachments) {
    m_attachments = std::make_unique<List>();
    m_attachments->slots.reserve(6);
  }
  m_attachments->count = 0;
  m_attachments->present = true;
  return *m_attachments;
}

void CoreClass::CommitSlot() {
  List& list = *m_attachments;
  AttachmentEntry& e = list.slots[list.count];
  for (size_t i = 0; i < list.count; ++i) {
    if (list.slots[i].key == e.key) {
      list.slots[i].bytes.swap(e.bytes);
      return;
    }
  }
  ++list.count;
}

AttachmentEntry* CoreClass::Find(int16_t key) const {
  if (!m_attachments) return nullptr;
  List& list = *m_attachments;
  for (size_t i = 0; i < list.count; ++i)
    if (list.slots[i].key == key) return &list.slots[i];
  return nullptr;
}

bool CoreClass::GetAttachment(int16_t key, std::string& value) const {
  const AttachmentEntry* e = Find(key);
  if (!e) return false;
  value.assign(e->bytes);
  return true;
}

bool CoreClass::GetAttachmentAt(int index, int16_t& key, std::string& value) const {
  if (!m_attachments || index < 0 || static_cast<size_t>(index) >= m_attachments->count)
    return false;
  const auto& e = m_attachments->slots[static_cast<size_t>(index)];
  key = e.key;
  value.assign(e.bytes);
  return true;
}

bool CoreClass::SetAttachment(int16_t key, int length, const void* bytes) {
  if (length < 0 || (length & 0x8000) || length > kMaxAttachmentSize) return false;
  const auto* p = static_cast<const char*>(bytes);
  if (AttachmentEntry* e = Find(key)) {
    e->bytes.assign(p, static_cast<size_t>(length));
    return false;
  }
  if (!HasAttachmentList()) EmptyList();
  if (m_attachments->count >= kMaxAttachmentCount) return false;
  NextSlot(key).bytes.assign(p, static_cast<size_t>(length));
  ++m_attachments->count;
  return true;
}

bool CoreClass::RemoveAttachment(int16_t key) {
  if (!HasAttachmentList()) return true;
  List& list = *m_attachments;
  // A key is held once; searched from the end, where the fields a message adds for one write
  // and takes back after a read sit.
  for (size_t i = list.count; i-- > 0;) {
    if (list.slots[i].key != key) continue;
    // The entry moves behind the used ones, its storage kept for a later value.
    if (i + 1 < list.count) {
      const auto first = list.slots.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(first, first + 1, list.slots.begin() + static_cast<std::ptrdiff_t>(list.count));
    }
    --list.count;
    break;
  }
  if (list.count == 0) DropList();
  return true;
}

bool CoreClass::MoveAttachment(int16_t key, std::string& value) {
  AttachmentEntry* e = Find(key);
  if (!e) return false;
  value.swap(e->bytes);
  RemoveAttachment(key);
  return true;
}

bool CoreClass::TakeAttachment(int16_t key, char* field, size_t fieldSize) {
  const AttachmentEntry* e = Find(key);
  if (!e) return false;
  const bool copied = !e->bytes.empty();
  if (copied) std::memcpy(field, e->bytes.data(), std::min(fieldSize, e->bytes.size()));
  RemoveAttachment(key);
  return copied;
}

bool CoreClass::StartReading(uint32_t count) {
  if (count == 0) {
    DropList();
    return false;
  }
  if (count > kMaxAttachmentCount) BadCount();
  EmptyList();
  return true;
}

void CoreClass::StreamAttachments(ObjectStream& s, int insert) {
  if (insert) {
    const size_t count = AttachmentCount();
    if (count == 0) {
      s.InsertCompressed("attachment", uint32_t{0});
      return;
    }
    s.InsertCompressed("Attachment size", static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      const AttachmentEntry& e = m_attachments->slots[i];
      s.Insert("Attachment Entry Key", e.key);
      s.InsertString("Attachment Entry Value", AsText(e.bytes));
    }
    return;
  }
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (!StartReading(count)) return;
  List& list = *m_attachments;
  // Bit (key mod 64) of each key read: a key whose bit is clear is new and skips the search for
  // an earlier entry of its key.
  uint64_t seen = 0;
  // Each value is read straight into the entry that keeps it.
  for (uint32_t i = 0; i < count; ++i) {
    int16_t key = 0;
    s.Extract("Attachment Entry Key", key);
    AttachmentEntry& e = NextSlot(key);
    s.Extract("Attachment Entry Value", e.bytes);
    CheckReadValue(e.bytes);
    const uint64_t bit = uint64_t{1} << (static_cast<uint16_t>(key) & 63);
    if (seen & bit)
      CommitSlot();
    else
      ++list.count;
    seen |= bit;
  }
}

CoreClass::ObjectStream& CoreClass::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  StreamAttachments(s, insert);
  return s;
}

void CoreClass::StreamOutWithAttachment(ObjectStream& s, int16_t key, std::string_view value) {
  Streamable::Stream(s, 1);
  const size_t held = AttachmentCount();
  const bool replaces = Find(key) != nullptr;
  const bool appends = !replaces && held < kMaxAttachmentCount;
  s.InsertCompressed("Attachment size", static_cast<uint32_t>(held + (appends ? 1 : 0)));
  for (size_t i = 0; i < held; ++i) {
    const AttachmentEntry& e = m_attachments->slots[i];
    s.Insert("Attachment Entry Key", e.key);
    s.InsertString("Attachment Entry Value", e.key == key ? value : AsText(e.bytes));
  }
  if (appends) {
    s.Insert("Attachment Entry Key", key);
    s.InsertString("Attachment Entry Value", value);
  }
}

void CoreClass::StreamOutWithValues(ObjectStream& s, const kx_stream_ns::WrittenValuesView& v) {
  Streamable::Stream(s, 1);
  const int8_t* const table = v.position;
  const int16_t min = v.min;
  const size_t span = v.span;
  const uint32_t present = v.present;
  const uint32_t kept = v.kept;
  const auto position = [=](int16_t key) {
    const auto d = static_cast<size_t>(static_cast<uint16_t>(key - min));
    return d < span ? table[d] : -1;
  };
  const auto fits = [](std::string_view value) {
    return value.size() <= static_cast<size_t>(kMaxAttachmentSize);
  };
  // One pass over the held entries: which of them hold a key of the table, the kept values put
  // in, the room they take (the count, then key, length and value of each entry).
  const size_t held = AttachmentCount();
  uint32_t heldPositions = 0;
  uint32_t replacing = 0;  // added values written in place of a held entry
  size_t bound = kx_stream_ns::CompressedMaxBytes(4);
  for (size_t h = 0; h < held; ++h) {
    AttachmentEntry& e = m_attachments->slots[h];
    std::string_view written = AsText(e.bytes);
    const int p = position(e.key);
    if (p >= 0 && (present >> p & 1)) {
      const uint32_t bit = uint32_t{1} << p;
      heldPositions |= bit;
      const std::string_view value = v.bytes[p];
      if (fits(value)) {
        if (!(kept & bit)) {
          replacing |= bit;
          written = value;
        } else if (written.size() != value.size() ||
                   !kx_stream_ns::SameBytes(written.data(), value.data(), value.size())) {
          e.bytes.assign(value);
          written = value;
        }
      }
    }
    bound += kEntryOverhead + written.size();
  }
  // Kept values not held join the list, as SetAttachment appends them.
  for (uint32_t rest = kept & ~heldPositions; rest; rest &= rest - 1) {
    const int p = std::countr_zero(rest);
    const std::string_view value = v.bytes[p];
    if (!fits(value)) continue;
    if (!HasAttachmentList()) EmptyList();
    if (m_attachments->count >= kMaxAttachmentCount) break;
    NextSlot(v.keys[p]).bytes.assign(value);
    ++m_attachments->count;
    bound += kEntryOverhead + value.size();
  }
  const size_t listed = AttachmentCount();
  // Added values not held follow them.
  const uint32_t added = present & ~kept & ~heldPositions;
  // The held entries under added keys leave the list after the write, also when it throws.
  struct RemoveHeld {
    CoreClass& message;
    const kx_stream_ns::WrittenValuesView& v;
    uint32_t removing;
    ~RemoveHeld() {
      for (; removing; removing &= removing - 1)
        message.RemoveAttachment(v.keys[std::countr_zero(removing)]);
    }
  } removeHeld{*this, v, present & ~kept & heldPositions};
  const auto valueOf = [&](const AttachmentEntry& e) {
    if (replacing) {
      const int p = position(e.key);
      if (p >= 0 && (replacing >> p & 1)) return v.bytes[p];
    }
    return AsText(e.bytes);
  };
  // The usual list in place in one pass after one check of room: with fewer than 128 entries
  // at most, the count takes one byte and is written when known.
  const size_t most = listed + v.count;
  if (most != 0 && most < 128) {
    if (uint8_t* p = s.WriteRoom(bound + kEntryOverhead * v.count + v.total)) {
      const bool allFit = v.longest <= static_cast<size_t>(kMaxAttachmentSize);
      uint8_t* q = p + 1;
      for (size_t h = 0; h < listed; ++h) {
        const AttachmentEntry& e = m_attachments->slots[h];
        q = PutEntry(q, e.key, valueOf(e));
      }
      size_t count = listed;
      for (uint32_t rest = added; rest; rest &= rest - 1) {
        const int i = std::countr_zero(rest);
        if (!allFit && !fits(v.bytes[i])) continue;
        q = PutEntry(q, v.keys[i], v.bytes[i]);
        ++count;
      }
      p[0] = static_cast<uint8_t>(count);
      s.Wrote(static_cast<size_t>(q - p));
      return;
    }
  }
  // Otherwise the count first, then the entries one by one.
  uint32_t appending = 0;
  size_t count = listed;
  for (uint32_t rest = added; rest; rest &= rest - 1) {
    const int i = std::countr_zero(rest);
    if (!fits(v.bytes[i]) || count >= kMaxAttachmentCount) continue;
    appending |= uint32_t{1} << i;
    ++count;
  }
  if (count == 0) {
    s.InsertCompressed("attachment", uint32_t{0});
    return;
  }
  s.InsertCompressed("Attachment size", static_cast<uint32_t>(count));
  for (size_t h = 0; h < listed; ++h) {
    const AttachmentEntry& e = m_attachments->slots[h];
    s.Insert("Attachment Entry Key", e.key);
    s.InsertString("Attachment Entry Value", valueOf(e));
  }
  for (uint32_t rest = appending; rest; rest &= rest - 1) {
    const int i = std::countr_zero(rest);
    s.Insert("Attachment Entry Key", v.keys[i]);
    s.InsertString("Attachment Entry Value", v.bytes[i]);
  }
}

bool CoreClass::StreamInTakingAttachment(ObjectStream& s, int16_t key, std::string& value) {
  Streamable::Stream(s, 0);
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (count > kMaxAttachmentCount) BadCount();
  // The list is emptied when entries arrive and kept only for entries other than `key`.
  DropList();
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    int16_t k = 0;
    s.Extract("Attachment Entry Key", k);
    if (k == key) {
      s.Extract("Attachment Entry Value", value);
      CheckReadValue(value);
      found = true;
      continue;
    }
    if (!HasAttachmentList()) EmptyList();
    AttachmentEntry& e = NextSlot(k);
    s.Extract("Attachment Entry Value", e.bytes);
    CheckReadValue(e.bytes);
    CommitSlot();
  }
  return found;
}

bool CoreClass::StreamOut(ObjectStream& s) {
  Streamable::StreamOut(s);
  StreamAttachments(s, 1);
  return true;
}

void CoreClass::InsertFasterGeneral(FastInsertContext& c) {
  const size_t count = AttachmentCount();
  Streamable::InsertFaster(c);
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(count));
  if (!count) return;
  for (size_t i = 0; i < count; ++i) {
    const AttachmentEntry& e = m_attachments->slots[i];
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

void AttachmentTaker::ReadList(ObjectStream& s) {
  CoreClass& message = m_message;
  message.Streamable::Stream(s, 0);
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (!message.StartReading(count)) return;
  CoreClass::List& list = *message.m_attachments;
  // Bit (key mod 64) of each other key read: a key whose bit is clear is new and skips the
  // search for an earlier entry of its key.
  uint64_t seen = 0;
  // The entries are taken where they lie while they are whole in the buffer or block ([p, end),
  // the stream's position moved past them in one step), else member by member.
  const uint8_t* at = nullptr;
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  const auto resume = [&] {
    const size_t room = s.ReadRoom(at);
    p = at;
    end = at + room;
  };
  const auto commit = [&] {
    if (p == at) return;  // also where nothing is read in place (the protocol path)
    s.Consumed(static_cast<size_t>(p - at));
    at = p;
  };
  resume();
  for (uint32_t i = 0; i < count; ++i) {
    int16_t key = 0;
    std::string_view bytes;
    bool inPlace = false;
    if (end - p >= 3) {
      const uint8_t* q = p + 2;
      uint64_t length = 0;
      if (DecodeCompressedBitsIn(q, end, 4, false, length) &&
          length <= static_cast<size_t>(end - q)) {
        key = static_cast<int16_t>(p[0] | p[1] << 8);
        bytes = {reinterpret_cast<const char*>(q), static_cast<size_t>(length)};
        p = q + length;
        inPlace = true;
      }
    }
    if (!inPlace) {
      commit();
      s.Extract("Attachment Entry Key", key);
    }
    const int position = Position(key);
    if (position >= 0) {
      if (!inPlace) {
        const uint8_t* v = nullptr;
        uint32_t n = 0;
        if (s.ExtractInPlace("Attachment Entry Value", v, n)) {
          bytes = {reinterpret_cast<const char*>(v), n};
        } else {
          // Read whole before it replaces an earlier value of its key.
          std::string value;
          s.Extract("Attachment Entry Value", value);
          CoreClass::CheckReadValue(value);
          bytes = Spill(position).assign(std::move(value));
        }
        resume();
      }
      if (bytes.size() > static_cast<size_t>(CoreClass::kMaxAttachmentSize)) {
        commit();
        BadElement();
      }
      Hold(position, key, bytes);
      continue;
    }
    commit();
    AttachmentEntry& e = message.NextSlot(key);
    if (inPlace)
      AssignBytes(e.bytes, bytes.data(), bytes.size());
    else
      s.Extract("Attachment Entry Value", e.bytes);
    resume();
    CoreClass::CheckReadValue(e.bytes);
    const uint64_t bit = uint64_t{1} << (static_cast<uint16_t>(key) & 63);
    const size_t before = list.count;
    if (seen & bit)
      message.CommitSlot();
    else
      ++list.count;
    seen |= bit;
    if (list.count != before) ++m_read;
  }
  commit();
}

std::string& AttachmentTaker::Spill(int p) {
  if (!m_spilled) m_spilled = std::make_unique<std::array<std::string, 32>>();
  return (*m_spilled)[static_cast<size_t>(p)];
}

void AttachmentTaker::Restore() {
  // The held entries not taken by their places; each goes where it stood among the others, the
  // taken ones' places being gone.
  std::array<int, 32> left;
  size_t n = 0;
  for (uint32_t bits = m_present & ~m_taken; bits; bits &= bits - 1)
    left[n++] = std::countr_zero(bits);
  std::sort(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n),
            [this](int a, int b) { return m_index[a] < m_index[b]; });
  CoreClass::List& list = *m_message.m_attachments;
  for (size_t i = 0; i < n; ++i) {
    const int p = left[i];
    size_t place = m_index[p];
    for (uint32_t bits = m_taken; bits; bits &= bits - 1)
      if (m_index[std::countr_zero(bits)] < m_index[p]) --place;
    AttachmentEntry& e = m_message.NextSlot(m_key[p]);
    AssignBytes(e.bytes, m_bytes[p].data, m_bytes[p].size);
    const auto first = list.slots.begin() + static_cast<std::ptrdiff_t>(place);
    const auto last = list.slots.begin() + static_cast<std::ptrdiff_t>(list.count);
    ++list.count;
    std::rotate(first, last, last + 1);
  }
}

void AttachmentTaker::Close() {
  if (m_reading) {
    if (m_message.AttachmentCount() == 0) m_message.DropList();
    return;
  }
  m_message.RemoveAttachmentsIf([this](int16_t key) {
    const int p = Position(key);
    return p >= 0 && (m_taken >> p & 1) != 0;
  });
}

void SkipEmbeddedAttachmentsFaster(FastExtractContext& c) {
  const uint16_t count = GetRaw16(c.buffer);
  for (uint16_t i = 0; i < count; ++i) {
    GetRaw16(c.buffer);
    const uint16_t length = GetRaw16(c.buffer);
    if (length > c.buffer.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
    c.buffer.readPos += length;
  }
}

void ReadAndDropAttachments(ObjectStream& s) {
  uint32_t count = 0;
  s.ExtractCompressed("Attachment size", count);
  if (count == 0) return;
  if (count > CoreClass::kMaxAttachmentCount) BadCount();
  std::string value;
  for (uint32_t i = 0; i < count; ++i) {
    int16_t key = 0;
    s.Extract("Attachment Entry Key", key);
    s.Extract("Attachment Entry Value", value);
    if (value.size() > static_cast<size_t>(CoreClass::kMaxAttachmentSize)) BadElement();
  }
}

void StreamEmptyAttachments(ObjectStream& s, int insert) {
  if (insert) {
    s.InsertCompressed("attachment", uint32_t{0});
    return;
  }
  ReadAndDropAttachments(s);
}

void InsertFasterNoAttachments(FastInsertContext& c) { PutRaw16(c.buffer, 0); }

}  // namespace kx_stream_ns
