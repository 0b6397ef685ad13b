// CoreClass: the common base of the core message classes. It adds to Streamable an optional
// list of keyed attachments (short byte strings under 16-bit keys) that carry fields added after
// a class was first published; a peer that does not know a key passes it on unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "stream/object_stream.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"
#include "stream/streamable.h"

namespace kx_stream_ns {
// The values one write puts with a message's list, by their position in a constant table of
// keys (WrittenValues below builds it): a kept value enters the held list as SetAttachment puts
// it and stays there; an added one is written for this write only.
struct WrittenValuesView {
  const int8_t* position;  // key - min -> position, -1 for keys not in the table
  int16_t min;
  size_t span;
  const int16_t* keys;  // by position
  const std::string_view* bytes;
  uint32_t present;  // positions that hold a value
  uint32_t kept;     // of those, the kept ones
  size_t total;      // bytes of all values
  size_t count;      // values
  size_t longest;    // bytes of the longest value
};
namespace detail {
struct AttachmentEntry {
  int16_t key;
  std::string bytes;  // short values (typed values, 3- and 4-byte fields) need no allocation
};
// The entries of a list in their order, [0, count). Removed entries stay behind the used ones
// and an emptied list stays allocated (marked absent), so a message that adds and removes the
// same attachments on every write reuses their storage instead of allocating it again.
struct AttachmentList {
  std::vector<AttachmentEntry> slots;
  size_t count = 0;
  bool present = false;
};
}  // namespace detail
class AttachmentTaker;
}  // namespace kx_stream_ns

class CoreClass : public kx_stream_ns::Streamable {
 public:
  using ObjectStream = kx_stream_ns::ObjectStream;
  using FastInsertContext = kx_stream_ns::FastInsertContext;
  using FastExtractContext = kx_stream_ns::FastExtractContext;

  static constexpr int kMaxAttachmentSize = 0x6000;      // bytes of one value
  static constexpr size_t kMaxAttachmentCount = 0x6000;  // entries of one list

  CoreClass() = default;
  CoreClass(const CoreClass& other);
  CoreClass& operator=(const CoreClass& other);
  ~CoreClass() override = default;

  ObjectStream& Stream(ObjectStream& s, int insert) override;
  bool StreamOut(ObjectStream& s) override;
  void Clear() override { DropList(); }
  // The state a named read of an empty attachment list leaves, for readers that take that list
  // as its one byte in place (stream/members.h).
  void ReadEmptyAttachmentList() { DropList(); }
  // The usual cases inline, as every message class's fast form starts here: an empty list with
  // the class header in one pass, or after it (a nested part). Anything else takes the general
  // road.
  void ExtractFaster(FastExtractContext& c) override {
    if (c.headerRead) {
      auto& b = c.buffer;
      if (b.Remaining() >= 2 && b.data[b.readPos] == 0 && b.data[b.readPos + 1] == 0) {
        b.readPos += 2;
        DropList();
        return;
      }
    } else if (kx_stream_ns::TakeRawHeaderInPlace(c, GetClassCode(), 2)) {
      DropList();
      return;
    }
    ExtractFasterGeneral(c);
  }
  void InsertFaster(FastInsertContext& c) override {
    if (AttachmentCount() == 0) {
      if (c.headerWritten) {
        kx_stream_ns::PutRaw16(c.buffer, 0);
        return;
      }
      if (kx_stream_ns::PutRawHeaderInPlace(c, GetClassCode(), 2)) return;
    }
    InsertFasterGeneral(c);
  }

  // True when the key is present; `value` receives its bytes.
  [[nodiscard]] bool GetAttachment(int16_t key, std::string& value) const;
  [[nodiscard]] bool GetAttachmentAt(int index, int16_t& key, std::string& value) const;
  // True when a new entry was appended; replacing an existing key's bytes returns false, as
  // does a length beyond the limit or a full list (nothing stored then).
  bool SetAttachment(int16_t key, int length, const void* bytes);
  bool SetAttachment(int16_t key, const std::string& value) {
    return SetAttachment(key, static_cast<int>(std::min<size_t>(value.size(), 0x8000)),
                         value.data());
  }
  // A 3- or 4-character field, all its bytes (a separate name, so string literals never
  // bind to it).
  template <size_t N>
  requires(N == 3 || N == 4) bool SetAttachmentChars(int16_t key, const char (&field)[N]) {
    return SetAttachment(key, N, field);
  }
  bool RemoveAttachment(int16_t key);
  // Removes the entry and gives its bytes to `value`; false (value untouched) when absent.
  bool MoveAttachment(int16_t key, std::string& value);
  // Removes the entry; copies non-empty bytes into the field (at most its size).
  bool TakeAttachment(int16_t key, char* field, size_t fieldSize);
  template <size_t N>
  bool TakeAttachment(int16_t key, char (&field)[N]) {
    return TakeAttachment(key, field, N);
  }

  // A typed value stored as the stream bytes of one member "value" (prelude first).
  template <typename T>
  void SetAttachmentValue(int16_t key, const T& value, bool& ok) {
    if constexpr (kFixedValue<T>) {
      // Encoded on the stack: a value set on every write allocates nothing.
      uint8_t bytes[FixedValueBytes<T>()];
      PutFixedValueAt(bytes, value);
      ok = SetAttachment(key, static_cast<int>(sizeof bytes), bytes);
    } else {
      const std::string bytes = EncodeValue(value);
      ok = SetAttachment(key, bytes);
    }
  }
  // False when absent, empty or not decodable (the value is then left as it was).
  template <typename T>
  [[nodiscard]] bool GetAttachmentValue(int16_t key, T& value, bool remove) {
    const kx_stream_ns::detail::AttachmentEntry* e = Find(key);
    if (!e || e->bytes.empty()) return false;
    // Decoded from the held bytes before the removal; the value changes only on success.
    const bool ok = DecodeValue(e->bytes, value);
    if (remove) RemoveAttachment(key);
    return ok;
  }

  size_t AttachmentCount() const { return m_attachments ? m_attachments->count : 0; }
  // Entry i < AttachmentCount() of the list, for taking many keys in one pass
  // (kx_stream_ns::AttachmentTaker).
  int16_t AttachmentKeyAt(size_t i) const { return m_attachments->slots[i].key; }
  std::string& AttachmentBytesAt(size_t i) { return m_attachments->slots[i].bytes; }
  // Removes every entry whose key `removed` names in one step, the others keeping their order (a
  // list left empty is absent, as after RemoveAttachment).
  template <typename Removed>
  void RemoveAttachmentsIf(Removed removed) {
    if (!HasAttachmentList()) return;
    List& list = *m_attachments;
    size_t kept = 0;
    for (size_t i = 0; i < list.count; ++i) {
      if (removed(list.slots[i].key)) continue;
      // The removed entry's storage goes behind the used ones, for a later value.
      if (kept != i) std::swap(list.slots[kept], list.slots[i]);
      ++kept;
    }
    list.count = kept;
    if (kept == 0) DropList();
  }
  bool HasAttachmentList() const { return m_attachments && m_attachments->present; }

  template <typename T>
  [[nodiscard]] static std::string EncodeValue(const T& value) {
    if constexpr (kFixedValue<T>) {
      uint8_t bytes[FixedValueBytes<T>()];
      PutFixedValueAt(bytes, value);
      return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    } else {
      NTLSStorage::FastStreamBuffer buf(128, true);
      EncodeValueTo(value, buf);
      return std::string(reinterpret_cast<const char*>(buf.data), buf.length);
    }
  }
  // The stream bytes of a typed value appended to `buf` (written from its start).
  template <typename T>
  static void EncodeValueTo(const T& value, NTLSStorage::FastStreamBuffer& buf) {
    if constexpr (kFixedValue<T>) {
      // Built in place: these values are written on every send of the classes that carry them.
      PutFixedValueAt(buf.Reserve(FixedValueBytes<T>()), value);
      buf.length += static_cast<uint32_t>(FixedValueBytes<T>());
    } else {
      ObjectStream s(buf, true);
      if constexpr (std::is_base_of_v<kx_stream_ns::Streamable, T>)
        s.InsertObject("value", const_cast<T&>(value));
      else
        s.Insert("value", value);
    }
  }
  // Values whose bytes have a fixed size, encoded without the heap: plain values (the prelude
  // and their little-endian bytes) and GUIDs (the prelude, the GUID's class header and its
  // members as a stream of it writes them).
  template <typename T>
  static constexpr bool kFixedValue = (kx_stream_ns::PlainValue<T> && !std::is_enum_v<T> &&
                                       sizeof(T) <= 8) ||
                                      std::is_same_v<T, KX_UUID>;
  template <typename T>
  static constexpr size_t FixedValueBytes() {
    return std::is_same_v<T, KX_UUID> ? kUuidValueBytes : 4 + sizeof(T);
  }
  template <typename T>
  requires kFixedValue<T>
  static uint8_t* PutFixedValueAt(uint8_t* out, const T& value) {
    std::memcpy(out, kx_stream_ns::StreamPrelude().Bytes(), 4);
    if constexpr (std::is_same_v<T, KX_UUID>) {
      out = ObjectStream::PutCodedClassHeaderAt(out + 4, KX_UUID::kClassCode);
      for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value.Data1 >> (8 * i));
      out[4] = static_cast<uint8_t>(value.Data2);
      out[5] = static_cast<uint8_t>(value.Data2 >> 8);
      out[6] = static_cast<uint8_t>(value.Data3);
      out[7] = static_cast<uint8_t>(value.Data3 >> 8);
      out[8] = sizeof value.Data4;  // the byte array's count, compressed in one byte
      std::memcpy(out + 9, value.Data4, sizeof value.Data4);
      return out + 17;
    } else {
      using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
      const auto bits = static_cast<uint64_t>(static_cast<U>(value));
      for (size_t i = 0; i < sizeof(T); ++i) out[4 + i] = static_cast<uint8_t>(bits >> (8 * i));
      return out + 4 + sizeof(T);
    }
  }
  // The bytes EncodeValue gives a GUID (prelude, class header, Data1 to Data3, Data4 counted 8),
  // taken in place; false, with the value untouched, for any other form, which the stream read
  // then reads or refuses.
  [[nodiscard]] static bool DecodeUuidInPlace(std::string_view bytes, KX_UUID& value) {
    if (bytes.size() < kUuidValueBytes) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    uint16_t code = 0;
    if (std::memcmp(p, kx_stream_ns::StreamPrelude().Bytes(), 4) != 0 ||
        !ObjectStream::IsCodedClassHeaderAt(p + 4, code) || code != KX_UUID::kClassCode ||
        p[16] != 8)
      return false;
    value.Data1 = static_cast<uint32_t>(p[8] | p[9] << 8 | p[10] << 16) | uint32_t{p[11]} << 24;
    value.Data2 = static_cast<uint16_t>(p[12] | p[13] << 8);
    value.Data3 = static_cast<uint16_t>(p[14] | p[15] << 8);
    std::memcpy(value.Data4, p + 17, 8);
    return true;
  }
  // Prelude, class header, the three numbers and the counted 8 bytes.
  static constexpr size_t kUuidValueBytes = 4 + 4 + 8 + 1 + 8;
  template <typename T>
  [[nodiscard]] static bool DecodeValue(std::string_view bytes, T& value) {
    if constexpr (std::is_same_v<T, KX_UUID>) {
      if (DecodeUuidInPlace(bytes, value)) return true;
    }
    if constexpr (kFixedValue<T> && !std::is_same_v<T, KX_UUID>) {
      // The prelude EncodeValue writes and the value's bytes, taken in place; anything else
      // (another prelude, a short value) goes through a stream, which refuses or reads it.
      using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
      if (bytes.size() >= 4 + sizeof(T) &&
          std::memcmp(bytes.data(), kx_stream_ns::StreamPrelude().Bytes(), 4) == 0) {
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
          bits |= uint64_t{static_cast<uint8_t>(bytes[4 + i])} << (8 * i);
        if constexpr (std::is_same_v<T, bool>)
          value = bits != 0;
        else
          value = static_cast<T>(static_cast<U>(bits));
        return true;
      }
    }
    return DecodeValueThroughStream(bytes, value);
  }
  // The general reading of DecodeValue, out of line so that the in-place forms above stay small
  // where they are inlined.
  template <typename T>
  [[nodiscard, gnu::noinline]] static bool DecodeValueThroughStream(std::string_view bytes,
                                                                    T& value) {
    NTLSStorage::FastStreamBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ObjectStream s(view, false);
    T decoded(value);
    try {
      if constexpr (std::is_base_of_v<kx_stream_ns::Streamable, T>)
        s.ExtractObject("value", decoded);
      else
        s.Extract("value", decoded);
    } catch (const kx_stream_ns::StreamUnderflow&) {
      return false;
    }
    value = decoded;
    return true;
  }

 protected:
  // Writes the class header and the attachment list as if `key` held `value` (in place of a
  // held value of that key, else after the others); the held list stays as it is.
  void StreamOutWithAttachment(ObjectStream& s, int16_t key, std::string_view value);
  // Writes the class header and the attachment list with `values`, in one pass over the held
  // list. A kept value is put as SetAttachment puts it (in its key's entry, which is assigned
  // only when its bytes differ, else appended) and stays after the write. An added value is
  // written as if ScopedAttachments had added it for the write: in place of a held entry of its
  // key (which leaves the list after the write, also when the write throws), else after the held
  // and kept ones. Values not held go in the order of their keys in the table, the kept ones
  // first; a value longer than an attachment takes is left out, as the list refuses it.
  void StreamOutWithValues(ObjectStream& s, const kx_stream_ns::WrittenValuesView& values);
  // Reads the class header and the attachment list, giving the value of `key` (the later one
  // when it occurs twice) to `value` instead of keeping it; false when the key is absent.
  [[nodiscard]] bool StreamInTakingAttachment(ObjectStream& s, int16_t key, std::string& value);

 private:
  friend class kx_stream_ns::AttachmentTaker;
  using List = kx_stream_ns::detail::AttachmentList;
  kx_stream_ns::detail::AttachmentEntry* Find(int16_t key) const;
  void ExtractFasterGeneral(FastExtractContext& c);
  void InsertFasterGeneral(FastInsertContext& c);
  void StreamAttachments(ObjectStream& s, int insert);
  // A read announcing `count` entries: 0 deletes the list (false); too many is refused;
  // otherwise the list is emptied (or created) to receive them.
  bool StartReading(uint32_t count);
  // The list absent: no entries, storage kept for the next ones.
  void DropList() {
    if (m_attachments) {
      m_attachments->count = 0;
      m_attachments->present = false;
    }
  }
  // An emptied, present list (created when needed).
  List& EmptyList();
  // The spare entry behind the used ones, for a value read straight into its bytes.
  kx_stream_ns::detail::AttachmentEntry& NextSlot(int16_t key) {
    List& list = *m_attachments;
    if (list.count == list.slots.size()) list.slots.emplace_back();
    kx_stream_ns::detail::AttachmentEntry& e = list.slots[list.count];
    e.key = key;
    return e;
  }
  // Counts the entry filled through NextSlot; a key already present takes its bytes instead
  // (the later value wins).
  void CommitSlot();
  // The value of one read entry; longer than a value may be is refused.
  static void CheckReadValue(const std::string& value) {
    if (value.size() > static_cast<size_t>(kMaxAttachmentSize)) ThrowBadElement();
  }
  [[noreturn]] static void ThrowBadElement();

  std::unique_ptr<List> m_attachments;
};

namespace kx_stream_ns {

// The attachment bytes of a plain value or a GUID (as CoreClass::EncodeValue gives them), held
// in place.
template <typename T>
class PlainValueBytes {
 public:
  static constexpr size_t kSize = CoreClass::FixedValueBytes<T>();
  explicit PlainValueBytes(const T& value) { CoreClass::PutFixedValueAt(m_bytes, value); }
  std::string_view View() const { return {reinterpret_cast<const char*>(m_bytes), sizeof m_bytes}; }

 private:
  uint8_t m_bytes[kSize];
};

// Puts fields into a message's attachments for the duration of one write: every key added is
// removed again when the scope ends, also when the write throws. The keys go last to first, so
// each comes off the end of the list, and the first few are held without an allocation.
class ScopedAttachments {
 public:
  explicit ScopedAttachments(CoreClass& message) : m_message(message) {}
  ~ScopedAttachments() {
    while (!m_more.empty()) {
      m_message.RemoveAttachment(m_more.back());
      m_more.pop_back();
    }
    while (m_count) m_message.RemoveAttachment(m_keys[--m_count]);
  }
  ScopedAttachments(const ScopedAttachments&) = delete;
  ScopedAttachments& operator=(const ScopedAttachments&) = delete;

  bool Add(int16_t key, const std::string& value) {
    Hold(key);
    return m_message.SetAttachment(key, value);
  }
  template <size_t N>
  requires(N == 3 || N == 4) bool AddChars(int16_t key, const char (&field)[N]) {
    Hold(key);
    return m_message.SetAttachmentChars(key, field);
  }
  template <typename T>
  bool AddValue(int16_t key, const T& value) {
    Hold(key);
    bool ok = false;
    m_message.SetAttachmentValue(key, value, ok);
    return ok;
  }

 private:
  static constexpr size_t kHeld = 16;
  void Hold(int16_t key) {
    if (m_count < kHeld)
      m_keys[m_count++] = key;
    else
      m_more.push_back(key);
  }

  CoreClass& m_message;
  int16_t m_keys[kHeld];
  size_t m_count = 0;
  std::vector<int16_t> m_more;
};

// The keys a message takes back from the list of a named read, with the position of each in a
// constant table.
template <int16_t... Keys>
struct TakenKeys {
  static constexpr size_t kCount = sizeof...(Keys);
  static constexpr int16_t kMin = std::min({Keys...});
  static constexpr int16_t kMax = std::max({Keys...});
  static constexpr auto kPosition = [] {
    std::array<int8_t, size_t(kMax - kMin + 1)> position{};
    position.fill(-1);
    int8_t i = 0;
    ((position[size_t(Keys - kMin)] = i++), ...);
    return position;
  }();
  static_assert(kCount <= 32, "a taker holds at most 32 keys");
  static_assert(std::count_if(kPosition.begin(), kPosition.end(),
                              [](int8_t p) { return p >= 0; }) == kCount,
                "each key once");
};

// The values of one write under the keys of a constant table (CoreClass::StreamOutWithValues):
// each is found for a held entry by one look-up. Keep and Add with constant keys fold to a
// store at a fixed position.
template <int16_t... Keys>
class WrittenValues {
 public:
  using Table = TakenKeys<Keys...>;
  void Keep(int16_t key, std::string_view bytes) {
    Put(key, bytes);
    m_kept |= uint32_t{1} << Position(key);
  }
  void Add(int16_t key, std::string_view bytes) { Put(key, bytes); }
  WrittenValuesView View() const {
    return {Table::kPosition.data(),
            Table::kMin,
            Table::kPosition.size(),
            kKeys,
            m_bytes.data(),
            m_present,
            m_kept,
            m_total,
            m_count,
            m_longest};
  }

 private:
  static constexpr int16_t kKeys[] = {Keys...};
  static constexpr int Position(int16_t key) { return Table::kPosition[size_t(key - Table::kMin)]; }
  void Put(int16_t key, std::string_view bytes) {
    const int p = Position(key);
    assert(p >= 0);
    m_bytes[size_t(p)] = bytes;
    m_present |= uint32_t{1} << p;
    m_total += bytes.size();
    ++m_count;
    m_longest = std::max(m_longest, bytes.size());
  }
  std::array<std::string_view, sizeof...(Keys)> m_bytes;
  uint32_t m_present = 0;
  uint32_t m_kept = 0;
  size_t m_total = 0;
  size_t m_count = 0;
  size_t m_longest = 0;
};

// Takes fields back from the attachments of a named read in one pass over the list, with the
// result of RemoveAttachment after each take: a taken entry is only marked, and the list closes
// up once when the taker ends (also when a take throws), the others keeping their order.
//
// Over a held list, each key's entry is found when the taker starts. Reading the list itself
// (the constructor with a stream), the entries under the taker's keys never enter the list: each
// is held as a view of its bytes where they lie in the stream (copied aside only when they do
// not lie whole in the buffer or block), so the list receives only the other keys. Whatever the
// taker holds and has not taken when it ends goes into the list in the place it had in the
// stream, so that a read refused before or during the takes leaves the list as a list read would.
class AttachmentTaker {
 public:
  template <int16_t... Keys>
  AttachmentTaker(CoreClass& message, TakenKeys<Keys...> keys)
      : AttachmentTaker(message, keys, false) {
    const size_t count = message.AttachmentCount();
    for (size_t i = 0; i < count; ++i) {
      const int p = Position(message.AttachmentKeyAt(i));
      if (p < 0) continue;
      m_present |= uint32_t{1} << p;
      m_index[p] = static_cast<uint32_t>(i);
      const std::string& bytes = message.AttachmentBytesAt(i);
      m_bytes[p] = {bytes.data(), bytes.size()};
    }
  }
  // Reads the CoreClass part of a named read (class header and list) into `message`.
  template <int16_t... Keys>
  AttachmentTaker(CoreClass& message, ObjectStream& s, TakenKeys<Keys...> keys)
      : AttachmentTaker(message, keys, true) {
    ReadList(s);
  }
  ~AttachmentTaker() {
    if (m_reading && (m_present & ~m_taken)) Restore();
    if (m_taken) Close();
  }
  AttachmentTaker(const AttachmentTaker&) = delete;
  AttachmentTaker& operator=(const AttachmentTaker&) = delete;

  // The bytes held under `key` (one of the taker's), false when absent or taken.
  bool Find(int16_t key, std::string_view& bytes) const {
    const int p = Position(key);
    if (p < 0 || !((m_present & ~m_taken) >> p & 1)) return false;
    bytes = {m_bytes[p].data, m_bytes[p].size};
    return true;
  }
  // Marks the entry of `key` taken: it leaves the list when the taker ends.
  void Take(int16_t key) {
    const int p = Position(key);
    if (p >= 0) m_taken |= m_present & uint32_t{1} << p;
  }
  CoreClass& Message() { return m_message; }

 private:
  template <int16_t... Keys>
  AttachmentTaker(CoreClass& message, TakenKeys<Keys...>, bool reading)
      : m_message(message),
        m_position(TakenKeys<Keys...>::kPosition.data()),
        m_min(TakenKeys<Keys...>::kMin),
        m_span(TakenKeys<Keys...>::kPosition.size()),
        m_reading(reading) {}
  int Position(int16_t key) const {
    const auto d = static_cast<size_t>(static_cast<uint16_t>(key - m_min));
    return d < m_span ? m_position[d] : -1;
  }
  void ReadList(ObjectStream& s);
  // Holds the value of a taken key read from the list (the later one when it occurs twice).
  void Hold(int p, int16_t key, std::string_view bytes) {
    const uint32_t bit = uint32_t{1} << p;
    if (!(m_present & bit)) {
      m_present |= bit;
      m_index[p] = m_read++;
      m_key[p] = key;
    }
    m_bytes[p] = {bytes.data(), bytes.size()};
  }
  // The value of a taken key that is not whole in place, copied aside.
  std::string& Spill(int p);
  // Puts the held entries not taken into the list (reading), in their places.
  void Restore();
  // Removes the taken entries from the list.
  void Close();

  CoreClass& m_message;
  const int8_t* m_position;
  int16_t m_min;
  size_t m_span;
  bool m_reading;
  uint32_t m_present = 0;
  uint32_t m_taken = 0;
  uint32_t m_read = 0;  // entries read, each key once (the places in the list)
  // By position: the bytes and their place in the list, valid where m_present has the bit (left
  // uninitialised otherwise: a taker starts on every named read).
  struct HeldBytes {
    const char* data;
    size_t size;
  };
  std::array<HeldBytes, 32> m_bytes;
  std::array<uint32_t, 32> m_index;
  std::array<int16_t, 32> m_key;
  std::unique_ptr<std::array<std::string, 32>> m_spilled;
};

// Reads the fast form of an attachment list of a part that keeps none and discards it.
void SkipEmbeddedAttachmentsFaster(FastExtractContext& c);

// Reads a named attachment list (count, then key and value of each entry) and keeps none of it,
// with the refusals of a CoreClass read.
void ReadAndDropAttachments(ObjectStream& s);

// The attachment step of a class without a CoreClass part: writes an empty list (a count of 0
// named "attachment"); reads a list and discards its entries.
void StreamEmptyAttachments(ObjectStream& s, int insert);
// Its fast form: a 2-byte count of 0; reading is SkipEmbeddedAttachmentsFaster.
void InsertFasterNoAttachments(FastInsertContext& c);

}  // namespace kx_stream_ns
