// Member helpers: a message class names each member once, with its wire encoding, and the same
// declaration writes it (insert 1) and reads it (insert 0), so the two directions cannot drift
// apart. A class lists its members once, in wire order, and streams them with one call; the
// asymmetric rules (attachments, counts kept by another member) stay written out by hand:
//
//   struct Quote : CoreClass {
//     int32_t exchange = 0;
//     int32_t qty = 0;
//     int32_t trnNumber = 0;
//     char symbol[12] = {};
//     std::string text;
//
//     static constexpr auto kMembers = MemberList(
//         Member("exchange", &Quote::exchange, kPlain),
//         Member("qty", &Quote::qty, kCompressed),
//         Member("trnNumber", &Quote::trnNumber, kCompressedAs<int64_t>),  // read narrowed
//         Member("symbol", &Quote::symbol, kChars),
//         Member("text", &Quote::text, kText));
//
//     ObjectStream& Stream(ObjectStream& s, int insert) override {
//       CoreClass::Stream(s, insert);
//       StreamMembers(s, insert, *this, kMembers);
//       return s;
//     }
//   };
//
// A rule that sits between members in wire order goes into the list as MemberRule(&Quote::Fn),
// Fn(ObjectStream&, int insert); a rule whose writing is plain members goes in as
// MemberRule(&Quote::Fn, MemberList(...those members...)), written as them, in runs with the
// members around it. StreamMember(s, insert, "qty", qty, kCompressed) streams one
// member where the rest is written by hand. Everything here is inline and resolved at compile
// time: a list costs what the hand-written Insert/Extract calls cost.
#pragma once

#include <netinet/in.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sys/kx_date.h"
#include "stream/array_members.h"
#include "stream/kx_uuid.h"
#include "stream/object_stream.h"
#include "stream/short_bytes.h"

namespace kx_stream_ns {

// ---- encodings ----

namespace wire {
enum class Kind {
  kPlain,           // integers, bool, char: little-endian at their width; enumerations 4 bytes
  kCompressed,      // integers: the compressed form of their own width and signedness
  kCompressedAs,    // a compressed Wire; reading refuses a value above the field's maximum
                    // (Arg 1), or outside the field's range (Arg 2), or keeps its low bits
                    // (Arg 0)
  kPlainAs,         // a plain Wire; reading keeps its low bits
  kCompressedChar,  // char: written as a compressed signed 8-bit value, read as a compressed
                    // signed 32-bit one (CharFromCompressed)
  kText,            // std::string: compressed length, then the bytes
  kChars,           // char[N]: length (in the form Arg) up to the trimmed end, then those bytes;
                    // with Wire TextField, reading keeps at most N - 1 characters up to the
                    // first NUL
  kByteArray,       // unsigned char[N]: compressed count N, then the bytes
  kNested,          // a Streamable's members; KXDate, KXTime, in_addr and KX_UUID as their
                    // value classes
  kElements,        // T[N] of Streamables: compressed count, then the elements
  kSequence,        // std::vector of int32_t, strings or Streamables; map of string to int32_t
  kRaw,             // the field's bytes as they are (fixed blocks); no length
};
// The Wire of kChars for a field that holds a text.
struct TextField {};
template <Kind K, typename W = void, int Arg = 0>
struct Encoding {
  static constexpr Kind kKind = K;
  using Wire = W;
  static constexpr int kArg = Arg;
};
}  // namespace wire

inline constexpr wire::Encoding<wire::Kind::kPlain> kPlain{};
inline constexpr wire::Encoding<wire::Kind::kCompressed> kCompressed{};
template <typename W>
inline constexpr wire::Encoding<wire::Kind::kCompressedAs, W, 1> kCompressedAs{};
template <typename W>
inline constexpr wire::Encoding<wire::Kind::kCompressedAs, W, 0> kCompressedLowBits{};
// A field written sign-extended to W: reading refuses values outside the field's range.
template <typename W>
inline constexpr wire::Encoding<wire::Kind::kCompressedAs, W, 2> kCompressedInRange{};
template <typename W>
inline constexpr wire::Encoding<wire::Kind::kPlainAs, W> kPlainAs{};
// A character as a compressed integer ("cchar").
inline constexpr wire::Encoding<wire::Kind::kCompressedChar> kCompressedChar{};
inline constexpr wire::Encoding<wire::Kind::kText> kText{};
inline constexpr wire::Encoding<wire::Kind::kChars, void, kLengthCharArray> kChars{};
// A character array whose length goes in the compressed signed form (byte runs).
inline constexpr wire::Encoding<wire::Kind::kChars, void, kLengthSigned> kCharRun{};
// A character array holding a text: written as kChars; reading keeps at most N - 1 characters,
// up to the first NUL, and clears the rest.
inline constexpr wire::Encoding<wire::Kind::kChars, wire::TextField, kLengthCharArray> kTextChars{};
inline constexpr wire::Encoding<wire::Kind::kByteArray> kByteArray{};
inline constexpr wire::Encoding<wire::Kind::kNested> kNested{};
inline constexpr wire::Encoding<wire::Kind::kElements> kElements{};
inline constexpr wire::Encoding<wire::Kind::kSequence> kSequence{};
inline constexpr wire::Encoding<wire::Kind::kRaw> kRaw{};

// The narrowing of a compressed value read for a smaller field: above the field's maximum is
// refused; everything else, negative values included, keeps its low bits.
template <typename F, typename W>
[[nodiscard]] F NarrowCompressed(W value) {
  static_assert(std::is_integral_v<F> && std::is_integral_v<W>);
  const bool negative = std::is_signed_v<W> && value < W{0};
  if (!negative &&
      static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<F>::max()))
    throw std::runtime_error("compressed value is larger than type accepts");
  return static_cast<F>(value);
}

// The narrowing of a value written sign-extended from a smaller field: outside the field's
// range is refused.
template <typename F, typename W>
[[nodiscard]] F NarrowInRange(W value) {
  static_assert(std::is_signed_v<F> && std::is_signed_v<W> && sizeof(W) > sizeof(F));
  if (value > static_cast<W>(std::numeric_limits<F>::max()))
    throw std::runtime_error("compressed value is larger than type accepts");
  if (value < static_cast<W>(std::numeric_limits<F>::min()))
    throw std::runtime_error("compressed value is smaller than type accepts");
  return static_cast<F>(value);
}
template <typename F, typename E, typename W>
[[nodiscard]] F NarrowCompressedAs(W value) {
  if constexpr (E::kArg == 2)
    return NarrowInRange<F>(value);
  else if constexpr (E::kArg == 1)
    return NarrowCompressed<F>(value);
  else
    return static_cast<F>(value);
}

// A character read as a compressed signed 32-bit value: above 127 is refused, anything else
// keeps its low byte, except the 8-bit form this framework writes, which arrives with its sign
// in bit 31 and only its low 7 bits (INT32_MIN to INT32_MIN + 127) and gets bit 7 back.
[[nodiscard, gnu::always_inline]] inline char CharFromCompressed(int32_t v) {
  if (v >= 0) return NarrowCompressed<char>(v);
  constexpr int32_t kEightBitForm = std::numeric_limits<int32_t>::min() + 0x80;
  return static_cast<char>(v < kEightBitForm ? v | 0x80 : v);
}

// Keeps at most N - 1 characters of a text field, up to its first NUL, and clears the rest.
template <size_t N>
inline void CapTextField(char (&field)[N]) {
  const size_t n = strnlen(field, N - 1);
  std::memset(field + n, 0, N - n);
}

// ---- one member ----

namespace detail {
template <typename F>
concept NestedValue = std::is_base_of_v<Streamable, F> ||
    std::is_same_v<F, kx_coreutils_ns::KXDate> || std::is_same_v<F, kx_coreutils_ns::KXTime> ||
    std::is_same_v<F, in_addr> || std::is_same_v<F, KX_UUID>;
}  // namespace detail

template <typename F, typename E>
inline void InsertMember(ObjectStream& s, const char* name, F& field, E) {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kPlain) {
    static_assert(PlainValue<F>, "kPlain takes integers, bool, char and enumerations");
    s.Insert(name, field);
  } else if constexpr (E::kKind == K::kCompressed) {
    s.InsertCompressed(name, field);
  } else if constexpr (E::kKind == K::kCompressedAs) {
    s.InsertCompressed(name, static_cast<typename E::Wire>(field));
  } else if constexpr (E::kKind == K::kPlainAs) {
    s.Insert(name, static_cast<typename E::Wire>(field));
  } else if constexpr (E::kKind == K::kCompressedChar) {
    static_assert(std::is_same_v<F, char>, "kCompressedChar takes char");
    s.InsertCompressed(name, static_cast<int8_t>(field));
  } else if constexpr (E::kKind == K::kText) {
    s.InsertString(name, field);
  } else if constexpr (E::kKind == K::kChars) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, char>, "kChars takes char[N]");
    s.InsertChars(name, field, std::extent_v<F>, E::kArg);
  } else if constexpr (E::kKind == K::kByteArray) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, unsigned char>,
                  "kByteArray takes unsigned char[N]");
    s.InsertByteArray(name, field, std::extent_v<F>);
  } else if constexpr (E::kKind == K::kNested) {
    static_assert(detail::NestedValue<F>,
                  "kNested takes Streamables, KXDate, KXTime, in_addr, KX_UUID");
    if constexpr (std::is_same_v<F, in_addr>)
      s.InsertInAddr(name, field);
    else if constexpr (std::is_same_v<F, KX_UUID>)
      s.Insert(name, field);
    else if constexpr (std::is_base_of_v<Streamable, F>)
      s.InsertObject(name, field);
    else
      s.InsertStreamable(name, field);
  } else if constexpr (E::kKind == K::kElements) {
    InsertElementArray(s, name, field);
  } else if constexpr (E::kKind == K::kSequence) {
    if constexpr (std::is_same_v<F, std::vector<std::string>>)
      s.InsertStringVector(name, field);
    else
      s.Insert(name, field);
  } else {
    static_assert(E::kKind == K::kRaw && std::is_trivially_copyable_v<F>);
    s.InsertRawBytes(name, &field, sizeof(F));
  }
}

template <typename F, typename E>
inline void ExtractMember(ObjectStream& s, const char* name, F& field, E) {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kPlain) {
    static_assert(PlainValue<F>, "kPlain takes integers, bool, char and enumerations");
    s.Extract(name, field);
  } else if constexpr (E::kKind == K::kCompressed) {
    s.ExtractCompressed(name, field);
  } else if constexpr (E::kKind == K::kCompressedAs) {
    typename E::Wire v{};
    s.ExtractCompressed(name, v);
    field = NarrowCompressedAs<F, E>(v);
  } else if constexpr (E::kKind == K::kPlainAs) {
    typename E::Wire v{};
    s.Extract(name, v);
    field = static_cast<F>(v);
  } else if constexpr (E::kKind == K::kCompressedChar) {
    static_assert(std::is_same_v<F, char>, "kCompressedChar takes char");
    int32_t v = 0;
    s.ExtractCompressed(name, v);
    field = CharFromCompressed(v);
  } else if constexpr (E::kKind == K::kText) {
    s.Extract(name, field);
  } else if constexpr (E::kKind == K::kChars) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, char>, "kChars takes char[N]");
    if constexpr (std::is_same_v<typename E::Wire, wire::TextField>) {
      F read;  // the field stays as it was when the read is refused
      s.ExtractChars(name, read, std::extent_v<F>, E::kArg);
      CapTextField(read);
      std::memcpy(field, read, sizeof read);
    } else {
      s.ExtractChars(name, field, std::extent_v<F>, E::kArg);
    }
  } else if constexpr (E::kKind == K::kByteArray) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, unsigned char>,
                  "kByteArray takes unsigned char[N]");
    s.ExtractByteArray(name, field, std::extent_v<F>);
  } else if constexpr (E::kKind == K::kNested) {
    static_assert(detail::NestedValue<F>,
                  "kNested takes Streamables, KXDate, KXTime, in_addr, KX_UUID");
    if constexpr (std::is_same_v<F, in_addr>)
      s.ExtractInAddr(name, field);
    else if constexpr (std::is_same_v<F, KX_UUID>)
      s.Extract(name, field);
    else if constexpr (std::is_base_of_v<Streamable, F>)
      s.ExtractObject(name, field);
    else
      s.ExtractStreamable(name, field);
  } else if constexpr (E::kKind == K::kElements) {
    ExtractElementArray(s, name, field);
  } else if constexpr (E::kKind == K::kSequence) {
    if constexpr (std::is_same_v<F, std::vector<std::string>>)
      s.ExtractStringVector(name, field);
    else
      s.Extract(name, field);
  } else {
    static_assert(E::kKind == K::kRaw && std::is_trivially_copyable_v<F>);
    s.ExtractRawBytes(name, &field, sizeof(F));
  }
}

// Writes or reads one member.
template <typename F, typename E>
inline void StreamMember(ObjectStream& s, int insert, const char* name, F& field, E encoding) {
  if (insert)
    InsertMember(s, name, field, encoding);
  else
    ExtractMember(s, name, field, encoding);
}

// ---- member lists ----

// One entry of a list: a member of class C (or of a base of the streamed class) and its encoding.
template <typename C, typename F, typename E>
struct MemberEntry {
  using Encoding = E;
  const char* name;
  F C::*field;
};

// A rule of the class, Fn(ObjectStream&, int insert), run at its place in wire order.
template <typename C>
struct RuleEntry {
  void (C::*rule)(ObjectStream&, int);
};

template <typename C, typename F, typename E>
constexpr MemberEntry<C, F, E> Member(const char* name, F C::*field, E) {
  return {name, field};
}

template <typename C>
constexpr RuleEntry<C> MemberRule(void (C::*rule)(ObjectStream&, int)) {
  return {rule};
}

template <typename... Entries>
struct MemberListOf {
  std::tuple<Entries...> entries;
};

template <typename... Entries>
constexpr MemberListOf<Entries...> MemberList(Entries... entries) {
  return {{entries...}};
}

// A rule whose writing is plain members (those the rule's insert gives, in its order): written
// as those members, in runs with the members around it; read by the rule.
template <typename C, typename WriteList>
struct RuleWritingEntry {
  void (C::*rule)(ObjectStream&, int);
  WriteList writes;
};

template <typename C, typename... Entries>
constexpr RuleWritingEntry<C, MemberListOf<Entries...>> MemberRule(
    void (C::*rule)(ObjectStream&, int), MemberListOf<Entries...> writes) {
  return {rule, writes};
}

// A member whose value is always V (a rule's writing): written as V in its encoding.
template <typename T, T V, typename E>
struct ConstantEntry {
  using Encoding = E;
  const char* name;
};
template <auto V, typename E>
constexpr ConstantEntry<decltype(V), V, E> Constant(const char* name, E) {
  return {name};
}
// An empty text (a rule's writing).
struct EmptyTextEntry {
  const char* name;
};
constexpr EmptyTextEntry EmptyText(const char* name) { return {name}; }

// A class whose named write, nested in another object in its usual shape, is a list of members
// (kNamedWrite: everything after the class header, its attachment list included, as written
// lists take them). Such a member joins its owner's write runs while IsPlainNamedWrite() holds;
// otherwise its Stream writes it. The class is final: a derived class with members of its own
// would otherwise be written as its base.
template <typename F>
concept NamedWriteForm = std::is_base_of_v<Streamable, F> && std::is_final_v<F> &&
    requires(const F& f) {
  F::kNamedWrite.entries;
  { f.IsPlainNamedWrite() } -> std::same_as<bool>;
};

// Such a class reads its usual shape in its owner's read runs too, as the same list (each constant
// and empty text exactly as written, else its Stream reads it) when it gives
// FinishPlainNamedRead(): after those bytes, it leaves what its Stream's read leaves (an empty
// attachment list, its read rules applied), or gives false, changing nothing, where its Stream
// would read them otherwise.
template <typename F>
concept NamedReadForm = NamedWriteForm<F> && requires(F& f) {
  { f.FinishPlainNamedRead() } -> std::same_as<bool>;
};

namespace detail {
template <typename Obj, typename T, T V, typename E>
inline void InsertEntry(ObjectStream& s, Obj&, const ConstantEntry<T, V, E>& c) {
  T value = V;
  InsertMember(s, c.name, value, E{});
}
template <typename Obj>
inline void InsertEntry(ObjectStream& s, Obj&, const EmptyTextEntry& e) {
  s.InsertString(e.name, {});
}
template <typename Obj, typename C, typename F, typename E>
inline void InsertEntry(ObjectStream& s, Obj& obj, const MemberEntry<C, F, E>& m) {
  InsertMember(s, m.name, obj.*m.field, E{});
}
template <typename Obj, typename C, typename F, typename E>
inline void ExtractEntry(ObjectStream& s, Obj& obj, const MemberEntry<C, F, E>& m) {
  ExtractMember(s, m.name, obj.*m.field, E{});
}
template <typename Obj, typename C>
inline void InsertEntry(ObjectStream& s, Obj& obj, const RuleEntry<C>& r) {
  (obj.*r.rule)(s, 1);
}
template <typename Obj, typename C>
inline void ExtractEntry(ObjectStream& s, Obj& obj, const RuleEntry<C>& r) {
  (obj.*r.rule)(s, 0);
}
template <typename Obj, typename C, typename W>
inline void ExtractEntry(ObjectStream& s, Obj& obj, const RuleWritingEntry<C, W>& r) {
  (obj.*r.rule)(s, 0);
}

// A list as it is written: each rule with its writing in place of it. Index J of the written
// list is found at compile time; nothing is copied.
template <typename Entry>
struct WriteWidth : std::integral_constant<size_t, 1> {};
template <typename C, typename... W>
struct WriteWidth<RuleWritingEntry<C, MemberListOf<W...>>>
    : std::integral_constant<size_t, sizeof...(W)> {};
// A list inside a list: its members in its place.
template <typename... W>
struct WriteWidth<MemberListOf<W...>> : std::integral_constant<size_t, sizeof...(W)> {};
template <typename Entry>
inline constexpr bool kRuleWriting = false;
template <typename C, typename W>
inline constexpr bool kRuleWriting<RuleWritingEntry<C, W>> = true;
template <typename Entry>
inline constexpr bool kSpliced = false;
template <typename... W>
inline constexpr bool kSpliced<MemberListOf<W...>> = true;

template <size_t J, size_t I = 0, typename Tuple>
constexpr const auto& WrittenEntry(const Tuple& t) {
  using Entry = std::tuple_element_t<I, Tuple>;
  constexpr size_t width = WriteWidth<Entry>::value;
  if constexpr (J >= width)
    return WrittenEntry<J - width, I + 1>(t);
  else if constexpr (kRuleWriting<Entry>)
    return std::get<J>(std::get<I>(t).writes.entries);
  else if constexpr (kSpliced<Entry>)
    return std::get<J>(std::get<I>(t).entries);
  else
    return std::get<I>(t);
}
template <typename Tuple>
struct WrittenSize;
template <typename... Entries>
struct WrittenSize<std::tuple<Entries...>>
    : std::integral_constant<size_t, (size_t{0} + ... + WriteWidth<Entries>::value)> {};
template <typename Tuple, size_t J>
using WrittenElement = std::remove_cvref_t<decltype(WrittenEntry<J>(std::declval<const Tuple&>()))>;
}  // namespace detail

// ---- runs of members in place ----
//
// Plain and compressed members, nested dates and times have a greatest size. Consecutive ones in
// a list form a run: written after one check of room, and read with one check per member against
// the bytes at hand, straight at the stream's position. These are the bytes InsertMember and
// ExtractMember give; whatever a run cannot take in place (the protocol path, a pending prelude,
// the end of a block, a date that carries attachments) goes through them.

namespace detail {

// Most bytes of a member in a run; 0 for members that never go in one.
template <typename F, typename E>
constexpr size_t RunBytes() {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kPlain) {
    return std::is_enum_v<F> ? 4 : sizeof(F);
  } else if constexpr (E::kKind == K::kCompressed) {
    return CompressedMaxBytes(sizeof(F));
  } else if constexpr (E::kKind == K::kCompressedAs) {
    return CompressedMaxBytes(sizeof(typename E::Wire));
  } else if constexpr (E::kKind == K::kPlainAs) {
    return sizeof(typename E::Wire);
  } else if constexpr (E::kKind == K::kCompressedChar) {
    return CompressedMaxBytes(4);  // read as a 32-bit value
  } else if constexpr (E::kKind == K::kNested && std::is_same_v<F, kx_coreutils_ns::KXDate>) {
    return 1 + 3 * CompressedMaxBytes(4);  // an empty attachment list and three fields
  } else if constexpr (E::kKind == K::kNested && std::is_same_v<F, kx_coreutils_ns::KXTime>) {
    return 1 + 4 * CompressedMaxBytes(4);
  } else {
    return 0;
  }
}

template <typename T>
uint64_t PlainBits(T value) {
  if constexpr (std::is_enum_v<T>) {
    const auto wide = static_cast<int32_t>(static_cast<std::underlying_type_t<T>>(value));
    return static_cast<uint32_t>(wide);
  } else {
    using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
    return static_cast<uint64_t>(static_cast<U>(value));
  }
}
template <typename T>
[[gnu::always_inline]] inline void PutPlainAt(uint8_t*& q, T value) {
  constexpr unsigned width = std::is_enum_v<T> ? 4 : sizeof(T);
  const uint64_t bits = PlainBits(value);
  for (unsigned i = 0; i < width; ++i) q[i] = static_cast<uint8_t>(bits >> (8 * i));
  q += width;
}
template <typename T>
[[gnu::always_inline]] inline void PutCompressedAt(uint8_t*& q, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  // Most values written are small and not negative: one byte that is the value itself (below
  // 64 in the signed form, whose flag 0x40 is the sign).
  if (bits < (std::is_signed_v<T> ? 64U : 128U)) {
    *q++ = static_cast<uint8_t>(bits);
    return;
  }
  q += EncodeCompressedTo(q, static_cast<uint64_t>(bits), sizeof(T), std::is_signed_v<T>);
}
// Most bytes of a written list whose members all go in write runs, beyond what their objects
// add (below).
template <typename Tuple>
constexpr size_t ListWriteBytes();

// Most bytes of a member in a write run, beyond what FieldDynamicBytes adds for the object at
// hand: those of a read run; character arrays of up to 64 bytes (their length and at most all
// their bytes); texts and sequences of texts or 32-bit integers (their length or count, the
// rest from the object); classes with a named write form (their list).
template <typename F, typename E>
constexpr size_t WriteRunBytes() {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kChars) {
    if constexpr (std::extent_v<F> <= 64) return CompressedMaxBytes(4) + std::extent_v<F>;
    return 0;
  } else if constexpr (E::kKind == K::kText ||
                       (E::kKind == K::kSequence && (std::is_same_v<F, std::vector<std::string>> ||
                                                     std::is_same_v<F, std::vector<int32_t>>))) {
    return CompressedMaxBytes(4);
  } else if constexpr (E::kKind == K::kNested && NamedWriteForm<F>) {
    return ListWriteBytes<std::remove_cvref_t<decltype(F::kNamedWrite.entries)>>();
  } else {
    return RunBytes<F, E>();
  }
}
template <typename Entry>
struct EntryRun;
template <typename List>
struct ListReadsInRuns;
template <typename... Entries>
struct ListReadsInRuns<MemberListOf<Entries...>>
    : std::bool_constant<((EntryRun<Entries>::kReadBytes != 0) && ...)> {};

// Whether a member reads in a run (not 0): those of RunBytes, and the members whose bytes are
// checked against the bytes at hand as they are read: character arrays, texts, sequences of
// texts or 32-bit integers, and nested classes with a named read form whose list reads in runs.
template <typename F, typename E>
constexpr size_t ReadRunBytes() {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kChars || E::kKind == K::kText)
    return 1;
  else if constexpr (E::kKind == K::kNested && NamedReadForm<F>)
    return ListReadsInRuns<std::remove_cvref_t<decltype(F::kNamedWrite)>>::value ? 1 : 0;
  else if constexpr (E::kKind == K::kSequence && (std::is_same_v<F, std::vector<std::string>> ||
                                                  std::is_same_v<F, std::vector<int32_t>>))
    return 1;
  else
    return RunBytes<F, E>();
}
template <typename Entry>
struct EntryRun {
  static constexpr size_t kReadBytes = 0;
  static constexpr size_t kWriteBytes = 0;
  static constexpr bool kValue = false;
};
template <typename C, typename F, typename E>
struct EntryRun<MemberEntry<C, F, E>> {
  static constexpr size_t kReadBytes = ReadRunBytes<F, E>();
  static constexpr size_t kWriteBytes = WriteRunBytes<F, E>();
  // A date, time, nested class or sequence has a class header of its own when outermost: in a
  // run only after one.
  static constexpr bool kValue =
      E::kKind == wire::Kind::kNested || E::kKind == wire::Kind::kSequence;
};
// A list inside a list reads in runs when all its entries do.
template <typename... W>
struct EntryRun<MemberListOf<W...>> {
  static constexpr size_t kReadBytes = ListReadsInRuns<MemberListOf<W...>>::value ? 1 : 0;
  static constexpr size_t kWriteBytes = 0;
  static constexpr bool kValue = (false || ... || EntryRun<W>::kValue);
};
// A rule reads in a run only where its writing is fixed bytes (constants, empty texts), compared
// as written; a writing with fields is read by the rule, which may read them otherwise.
template <typename Entry>
inline constexpr bool kFixedBytes = false;
template <typename T, T V, typename E>
inline constexpr bool kFixedBytes<ConstantEntry<T, V, E>> = true;
template <>
inline constexpr bool kFixedBytes<EmptyTextEntry> = true;
template <typename C, typename... W>
struct EntryRun<RuleWritingEntry<C, MemberListOf<W...>>> : EntryRun<MemberListOf<W...>> {
  static constexpr size_t kReadBytes =
      (kFixedBytes<W> && ...) ? EntryRun<MemberListOf<W...>>::kReadBytes : 0;
};
template <typename T, T V, typename E>
struct EntryRun<ConstantEntry<T, V, E>> {
  static constexpr size_t kReadBytes = RunBytes<T, E>();
  static constexpr size_t kWriteBytes = RunBytes<T, E>();
  static constexpr bool kValue = false;
};
template <>
struct EntryRun<EmptyTextEntry> {
  static constexpr size_t kReadBytes = 1;
  static constexpr size_t kWriteBytes = 1;
  static constexpr bool kValue = false;
};

template <typename Tuple, typename Obj>
size_t ListDynamicBytes(const Obj& obj, const Tuple& t);
template <typename Tuple, typename Obj>
bool ListReady(const Obj& obj, const Tuple& t);

// The bytes a member takes in a write run beyond its WriteRunBytes.
template <typename F, typename E>
[[gnu::always_inline]] inline size_t FieldDynamicBytes(const F& field, E) {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kText) {
    return field.size();
  } else if constexpr (E::kKind == K::kSequence && std::is_same_v<F, std::vector<std::string>>) {
    size_t n = 0;
    for (const std::string& e : field) n += CompressedMaxBytes(4) + e.size();
    return n;
  } else if constexpr (E::kKind == K::kSequence && std::is_same_v<F, std::vector<int32_t>>) {
    return 4 * field.size();
  } else if constexpr (E::kKind == K::kNested && NamedWriteForm<F>) {
    return ListDynamicBytes(field, F::kNamedWrite.entries);
  } else {
    return 0;
  }
}
// False when the member is not in the shape its write run takes.
template <typename F, typename E>
[[gnu::always_inline]] inline bool FieldReady(const F& field, E) {
  if constexpr (E::kKind == wire::Kind::kNested && NamedWriteForm<F>)
    return field.IsPlainNamedWrite() && ListReady(field, F::kNamedWrite.entries);
  else
    return true;
}
template <typename Obj, typename Entry>
[[gnu::always_inline]] inline size_t EntryDynamicBytes(const Obj&, const Entry&) {
  return 0;
}
template <typename Obj, typename C, typename F, typename E>
[[gnu::always_inline]] inline size_t EntryDynamicBytes(const Obj& obj,
                                                       const MemberEntry<C, F, E>& m) {
  return FieldDynamicBytes(obj.*m.field, E{});
}
template <typename Obj, typename Entry>
[[gnu::always_inline]] inline bool EntryReady(const Obj&, const Entry&) {
  return true;
}
template <typename Obj, typename C, typename F, typename E>
[[gnu::always_inline]] inline bool EntryReady(const Obj& obj, const MemberEntry<C, F, E>& m) {
  return FieldReady(obj.*m.field, E{});
}

// The length InsertChars writes for a character array of N bytes (N up to 64): up to the first
// NUL when only NULs follow it, else all N. Found from a mask of the NUL bytes, eight at a time.
template <size_t N>
[[gnu::always_inline]] inline size_t TrimmedCharsLength(const char* chars) {
  static_assert(N >= 1 && N <= 64);
  uint64_t zero = 0;  // bit i set when byte i is NUL
#if defined(__SSE2__)
  if constexpr (N >= 16) {
    // Sixteen bytes compared at once; a tail shorter than that is taken with the 16 bytes
    // ending at N, whose mask bits overlap those already set.
    const __m128i nul = _mm_setzero_si128();
    const auto mask16 = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at));
      return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nul)))} << at;
    };
    for (size_t i = 0; i + 16 <= N; i += 16) zero |= mask16(i);
    if constexpr (N % 16 != 0) zero |= mask16(N - 16);
  } else if constexpr (N > 8) {
    // Two 8-byte halves that overlap, compared at once.
    const __m128i v =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chars)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chars + N - 8)));
    const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    zero = (m & 0xFF) | uint64_t{m >> 8} << (N - 8);
  } else
#endif
  {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (size_t i = 0; i < N; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, chars + i, N - i < 8 ? N - i : 8);
      // The top bit of each byte set exactly where the byte is NUL, then gathered into 8 bits.
      const uint64_t t = ~(((w & kLow7) + kLow7) | w | kLow7);
      zero |= (((t >> 7) * 0x0102040810204080ULL) >> 56) << i;
    }
  }
  constexpr uint64_t kAll = N == 64 ? ~uint64_t{0} : (uint64_t{1} << N) - 1;
  zero &= kAll;
  if (zero == 0) return N;
  // The first NUL ends the text when no byte after it is other than NUL.
  const auto first = static_cast<unsigned>(__builtin_ctzll(zero));
  return ((~zero & kAll) >> first) != 0 ? N : first;
}

template <typename Tuple, typename Obj>
uint8_t* PutListAt(uint8_t* q, const Obj& obj, const Tuple& t);

// One member at q, which has room for WriteRunBytes and FieldDynamicBytes.
template <typename F, typename E>
[[gnu::always_inline]] inline void PutAt(uint8_t*& q, const F& field, E) {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kPlain) {
    PutPlainAt(q, field);
  } else if constexpr (E::kKind == K::kCompressed) {
    PutCompressedAt(q, field);
  } else if constexpr (E::kKind == K::kCompressedAs) {
    PutCompressedAt(q, static_cast<typename E::Wire>(field));
  } else if constexpr (E::kKind == K::kPlainAs) {
    PutPlainAt(q, static_cast<typename E::Wire>(field));
  } else if constexpr (E::kKind == K::kCompressedChar) {
    PutCompressedAt(q, static_cast<int8_t>(field));
  } else if constexpr (E::kKind == K::kChars) {
    // The whole field is copied (a fixed-size copy); only its first `len` bytes count.
    constexpr size_t n = std::extent_v<F>;
    const size_t len = TrimmedCharsLength<n>(field);
    if constexpr (E::kArg == kLengthSigned)
      PutCompressedAt(q, static_cast<int32_t>(len));
    else
      PutCompressedAt(q, static_cast<uint32_t>(len));
    std::memcpy(q, field, n);
    q += len;
  } else if constexpr (E::kKind == K::kText) {
    PutCompressedAt(q, static_cast<uint32_t>(field.size()));
    CopyBytes(q, field.data(), field.size());
    q += field.size();
  } else if constexpr (E::kKind == K::kSequence && std::is_same_v<F, std::vector<std::string>>) {
    PutCompressedAt(q, static_cast<uint32_t>(field.size()));
    for (const std::string& e : field) PutAt(q, e, kText);
  } else if constexpr (E::kKind == K::kSequence) {
    static_assert(std::is_same_v<F, std::vector<int32_t>>);
    PutCompressedAt(q, static_cast<uint32_t>(field.size()));
    for (const int32_t e : field) PutPlainAt(q, e);
  } else if constexpr (E::kKind == K::kNested && NamedWriteForm<F>) {
    q = PutListAt(q, field, F::kNamedWrite.entries);
  } else if constexpr (std::is_same_v<F, kx_coreutils_ns::KXDate>) {
    *q++ = 0;
    PutCompressedAt(q, static_cast<int32_t>(field.m_day));
    PutCompressedAt(q, static_cast<int32_t>(field.m_month));
    PutCompressedAt(q, static_cast<int32_t>(field.m_year));
  } else {
    static_assert(std::is_same_v<F, kx_coreutils_ns::KXTime>);
    *q++ = 0;
    PutCompressedAt(q, static_cast<int32_t>(field.m_millisecond));
    PutCompressedAt(q, static_cast<int32_t>(field.m_second));
    PutCompressedAt(q, static_cast<int32_t>(field.m_minute));
    PutCompressedAt(q, static_cast<int32_t>(field.m_hour));
  }
}

template <typename Obj, typename C, typename F, typename E>
[[gnu::always_inline]] inline void PutEntryAt(uint8_t*& q, const Obj& obj,
                                              const MemberEntry<C, F, E>& m) {
  PutAt(q, obj.*m.field, E{});
}
template <typename Obj, typename T, T V, typename E>
[[gnu::always_inline]] inline void PutEntryAt(uint8_t*& q, const Obj&,
                                              const ConstantEntry<T, V, E>&) {
  PutAt(q, V, E{});
}
template <typename Obj>
[[gnu::always_inline]] inline void PutEntryAt(uint8_t*& q, const Obj&, const EmptyTextEntry&) {
  *q++ = 0;
}

// The readers below take a value at q that ends before `end`; false (q unchanged) when it does
// not, for the general reading.
template <typename T>
[[gnu::always_inline]] inline bool GetPlainAt(const uint8_t*& q, const uint8_t* end, T& out) {
  constexpr unsigned width = std::is_enum_v<T> ? 4 : sizeof(T);
  if (static_cast<size_t>(end - q) < width) return false;
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{q[i]} << (8 * i);
  q += width;
  if constexpr (std::is_enum_v<T>)
    out = static_cast<T>(
        static_cast<std::underlying_type_t<T>>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  else if constexpr (std::is_same_v<T, bool>)
    out = v != 0;
  else
    out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
  return true;
}
// A compressed value of one or two bytes: its bits, and the sign flag of the first byte in the
// signed form.
template <typename T>
[[gnu::always_inline]] inline T FinishShortCompressed(uint64_t v, uint8_t first) {
  constexpr unsigned kBits = 8 * sizeof(T);
  if constexpr (kBits < 64) v &= (uint64_t{1} << kBits) - 1;
  if (std::is_signed_v<T> && (first & 0x40)) v |= uint64_t{1} << (kBits - 1);
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
}
// The compressed form as DecodeCompressedBits reads it, bounded by `end`.
template <typename T>
[[gnu::always_inline]] inline bool GetCompressedAt(const uint8_t*& q, const uint8_t* end, T& out) {
  // One or two bytes, the usual cases, in line: 7 bits (6 and the sign flag in the signed form),
  // then 7 more.
  constexpr uint8_t kFirstBits = std::is_signed_v<T> ? 0x3F : 0x7F;
  const ptrdiff_t room = end - q;
  if (room >= 1 && q[0] < 0x80) [[likely]] {
    out = FinishShortCompressed<T>(q[0] & kFirstBits, q[0]);
    q += 1;
    return true;
  }
  if (room >= 2 && q[1] < 0x80 && CompressedMaxBytes(sizeof(T)) >= 2) {
    out = FinishShortCompressed<T>(static_cast<uint64_t>(q[0] & kFirstBits) << 7 | q[1], q[0]);
    q += 2;
    return true;
  }
  uint64_t v = 0;
  if (!DecodeCompressedBitsIn(q, end, sizeof(T), std::is_signed_v<T>, v)) return false;
  out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
  return true;
}
template <typename F>
[[gnu::always_inline]] inline bool GetValueFieldAt(const uint8_t*& q, const uint8_t* end,
                                                   F& field) {
  int32_t v = 0;
  if (!GetCompressedAt(q, end, v)) return false;
  field = static_cast<F>(v);
  return true;
}

// The length of a byte run when it is one byte (below 128, 64 in the signed form) and the run
// ends before `end`; -1 otherwise.
template <int Mode>
[[gnu::always_inline]] inline int ShortLengthAt(const uint8_t* q, const uint8_t* end) {
  if (q == end) return -1;
  const uint8_t b = *q;
  if (b >= (Mode == kLengthSigned ? 0x40 : 0x80) || b >= end - q) return -1;
  return b;
}

template <typename Obj, typename Entry>
[[gnu::always_inline]] inline bool GetEntryAt(const uint8_t*& q, const uint8_t* end, Obj& obj,
                                              const Entry& e);

// Reads one member at q; false (q unchanged, field possibly changed) when it does not end before
// `end`, for a date or time that carries attachments, and for a length the general reading
// refuses or takes in more than one byte.
template <typename F, typename E>
[[gnu::always_inline]] inline bool GetAt(const uint8_t*& q, const uint8_t* end, F& field, E) {
  using K = wire::Kind;
  if constexpr (E::kKind == K::kPlain) {
    return GetPlainAt(q, end, field);
  } else if constexpr (E::kKind == K::kCompressed) {
    return GetCompressedAt(q, end, field);
  } else if constexpr (E::kKind == K::kCompressedAs) {
    typename E::Wire v{};
    if (!GetCompressedAt(q, end, v)) return false;
    field = NarrowCompressedAs<F, E>(v);
    return true;
  } else if constexpr (E::kKind == K::kChars) {
    constexpr size_t n = std::extent_v<F>;
    const int len = ShortLengthAt<E::kArg>(q, end);
    if (len < 0 || static_cast<size_t>(len) > n) return false;
    size_t keep = static_cast<size_t>(len);
    if constexpr (std::is_same_v<typename E::Wire, wire::TextField>)
      keep = strnlen(reinterpret_cast<const char*>(q + 1), std::min(keep, n - 1));
    std::memset(field, 0, n);
    std::memcpy(field, q + 1, keep);
    q += 1 + len;
    return true;
  } else if constexpr (E::kKind == K::kText) {
    const int len = ShortLengthAt<kLengthString>(q, end);
    if (len < 0) return false;
    field.assign(reinterpret_cast<const char*>(q + 1), static_cast<size_t>(len));
    q += 1 + len;
    return true;
  } else if constexpr (E::kKind == K::kNested && NamedReadForm<F>) {
    const uint8_t* p = q;
    if (!GetEntryAt(p, end, field, F::kNamedWrite) || !field.FinishPlainNamedRead()) return false;
    q = p;
    return true;
  } else if constexpr (E::kKind == K::kSequence) {
    // The elements are read into those held, whose storage is kept.
    const uint8_t* p = q;
    uint32_t count = 0;
    if (!GetCompressedAt(p, end, count)) return false;
    using Element = typename F::value_type;
    constexpr size_t kLeast = std::is_same_v<Element, int32_t> ? 4 : 1;  // bytes of an element
    if (count > static_cast<size_t>(end - p) / kLeast) return false;
    field.resize(count);
    for (Element& e : field) {
      bool ok;
      if constexpr (std::is_same_v<Element, int32_t>)
        ok = GetPlainAt(p, end, e);
      else
        ok = GetAt(p, end, e, kText);
      if (!ok) return false;
    }
    q = p;
    return true;
  } else if constexpr (E::kKind == K::kPlainAs) {
    typename E::Wire v{};
    if (!GetPlainAt(q, end, v)) return false;
    field = static_cast<F>(v);
    return true;
  } else if constexpr (E::kKind == K::kCompressedChar) {
    int32_t v = 0;
    if (!GetCompressedAt(q, end, v)) return false;
    field = CharFromCompressed(v);
    return true;
  } else {
    const uint8_t* p = q;
    if (p == end || *p != 0) return false;
    ++p;
    F read = field;
    bool ok;
    if constexpr (std::is_same_v<F, kx_coreutils_ns::KXDate>) {
      ok = GetValueFieldAt(p, end, read.m_day) && GetValueFieldAt(p, end, read.m_month) &&
           GetValueFieldAt(p, end, read.m_year);
    } else {
      static_assert(std::is_same_v<F, kx_coreutils_ns::KXTime>);
      ok = GetValueFieldAt(p, end, read.m_millisecond) && GetValueFieldAt(p, end, read.m_second) &&
           GetValueFieldAt(p, end, read.m_minute) && GetValueFieldAt(p, end, read.m_hour);
    }
    if (!ok) return false;
    field = read;
    q = p;
    return true;
  }
}

// The members runs are taken from: the read list, or the written list (rules replaced by their
// writing), with what each member takes in a run of that kind.
template <typename Tuple>
struct ReadRunList {
  static constexpr size_t kSize = std::tuple_size_v<Tuple>;
  template <size_t I>
  using At = EntryRun<std::tuple_element_t<I, Tuple>>;
  template <size_t I>
  static constexpr size_t kBytes = At<I>::kReadBytes;
};
template <typename Tuple>
struct WriteRunList {
  static constexpr size_t kSize = WrittenSize<Tuple>::value;
  template <size_t J>
  using At = EntryRun<WrittenElement<Tuple, J>>;
  template <size_t J>
  static constexpr size_t kBytes = At<J>::kWriteBytes;
};

// The run that starts at entry I: how many entries, their greatest size, whether it holds a
// date or time.
template <typename List, size_t I>
constexpr size_t RunLength() {
  if constexpr (I >= List::kSize)
    return 0;
  else if constexpr (List::template kBytes<I> == 0)
    return 0;
  else
    return 1 + RunLength<List, I + 1>();
}
template <typename List, size_t I, size_t... K>
constexpr size_t RunTotal(std::index_sequence<K...>) {
  return (size_t{0} + ... + List::template kBytes<I + K>);
}
template <typename List, size_t I, size_t... K>
constexpr bool RunHasValue(std::index_sequence<K...>) {
  return (false || ... || List::template At<I + K>::kValue);
}

template <typename Tuple>
constexpr size_t ListWriteBytes() {
  constexpr size_t n = WrittenSize<Tuple>::value;
  static_assert(RunLength<WriteRunList<Tuple>, 0>() == n,
                "every member of a named write form goes in write runs");
  return RunTotal<WriteRunList<Tuple>, 0>(std::make_index_sequence<n>{});
}
template <size_t J, typename Obj, typename Tuple, size_t... K>
[[gnu::always_inline]] inline size_t RunDynamicBytes(const Obj& obj, const Tuple& t,
                                                     std::index_sequence<K...>) {
  return (size_t{0} + ... + EntryDynamicBytes(obj, WrittenEntry<J + K>(t)));
}
template <size_t J, typename Obj, typename Tuple, size_t... K>
[[gnu::always_inline]] inline bool RunReady(const Obj& obj, const Tuple& t,
                                            std::index_sequence<K...>) {
  return (true && ... && EntryReady(obj, WrittenEntry<J + K>(t)));
}
template <size_t J, typename Obj, typename Tuple, size_t... K>
[[gnu::always_inline]] inline uint8_t* PutRunAt(uint8_t* q, const Obj& obj, const Tuple& t,
                                                std::index_sequence<K...>) {
  (PutEntryAt(q, obj, WrittenEntry<J + K>(t)), ...);
  return q;
}
template <typename Tuple, typename Obj>
size_t ListDynamicBytes(const Obj& obj, const Tuple& t) {
  return RunDynamicBytes<0>(obj, t, std::make_index_sequence<WrittenSize<Tuple>::value>{});
}
template <typename Tuple, typename Obj>
bool ListReady(const Obj& obj, const Tuple& t) {
  return RunReady<0>(obj, t, std::make_index_sequence<WrittenSize<Tuple>::value>{});
}
template <typename Tuple, typename Obj>
uint8_t* PutListAt(uint8_t* q, const Obj& obj, const Tuple& t) {
  return PutRunAt<0>(q, obj, t, std::make_index_sequence<WrittenSize<Tuple>::value>{});
}

// Entries J to J + N - 1 of the written list, a run: in place after one check of room when the
// stream has it and its members are in their usual shape. A long run that cannot go in place
// whole (the end of a block, a nested object with attachments) is split in two halves that try
// again; a short one is written member by member.
template <size_t J, size_t N, typename Obj, typename Tuple>
inline void InsertRun(ObjectStream& s, Obj& obj, const Tuple& t) {
  using Seq = std::make_index_sequence<N>;
  constexpr size_t fixed = RunTotal<WriteRunList<Tuple>, J>(Seq{});
  uint8_t* p = nullptr;
  if ((!RunHasValue<WriteRunList<Tuple>, J>(Seq{}) || s.HeaderDone()) && RunReady<J>(obj, t, Seq{}))
    p = s.WriteRoom(fixed + RunDynamicBytes<J>(obj, t, Seq{}));
  if (p) {
    // The position goes in and out by value: it stays in a register even when the compiler
    // keeps the run out of line.
    const uint8_t* end = PutRunAt<J>(p, obj, t, Seq{});
    s.Wrote(static_cast<size_t>(end - p));
  } else if constexpr (N >= 8) {
    InsertRun<J, N / 2>(s, obj, t);
    InsertRun<J + N / 2, N - N / 2>(s, obj, t);
  } else {
    [&]<size_t... K>(std::index_sequence<K...>) {
      (InsertEntry(s, obj, WrittenEntry<J + K>(t)), ...);
    }
    (Seq{});
  }
}

template <size_t J, typename Obj, typename Tuple>
inline void InsertFrom(ObjectStream& s, Obj& obj, const Tuple& t) {
  if constexpr (J < WrittenSize<Tuple>::value) {
    constexpr size_t n = RunLength<WriteRunList<Tuple>, J>();
    if constexpr (n >= 2) {
      InsertRun<J, n>(s, obj, t);
      InsertFrom<J + n>(s, obj, t);
    } else {
      InsertEntry(s, obj, WrittenEntry<J>(t));
      InsertFrom<J + 1>(s, obj, t);
    }
  }
}

// The read position of a run and the bytes at hand from it.
struct ReadRun {
  const uint8_t* start = nullptr;
  const uint8_t* q = nullptr;
  const uint8_t* end = nullptr;
  bool inPlace = false;
  void Open(ObjectStream& s) {
    start = nullptr;
    const size_t room = inPlace ? s.ReadRoom(start) : 0;
    q = start;
    end = start + room;
  }
  void Commit(ObjectStream& s) {
    if (q != start) s.Consumed(static_cast<size_t>(q - start));
    start = q;
  }
};

template <typename T, T V, typename E>
[[gnu::always_inline]] inline bool GetConstantAt(const uint8_t*& q, const uint8_t* end,
                                                 const ConstantEntry<T, V, E>&) {
  if (q == end || *q >= 0x80) return false;
  const uint8_t* p = q;
  T value{};
  if (!GetAt(p, end, value, E{}) || value != V) return false;
  q = p;
  return true;
}

// Reads one entry of a list at q, as GetAt; a constant or an empty text only as it is written,
// in one byte.
template <typename Obj, typename Entry>
[[gnu::always_inline]] inline bool GetEntryAt(const uint8_t*& q, const uint8_t* end, Obj& obj,
                                              const Entry& e) {
  if constexpr (kSpliced<Entry>) {
    const uint8_t* p = q;
    const bool ok = std::apply(
        [&](const auto&... each) { return (GetEntryAt(p, end, obj, each) && ...); }, e.entries);
    if (!ok) return false;
    q = p;
    return true;
  } else if constexpr (kRuleWriting<Entry>) {
    return GetEntryAt(q, end, obj, e.writes);
  } else if constexpr (std::is_same_v<Entry, EmptyTextEntry>) {
    if (q == end || *q != 0) return false;
    ++q;
    return true;
  } else if constexpr (requires { e.field; }) {
    return GetAt(q, end, obj.*e.field, typename Entry::Encoding{});
  } else {
    return GetConstantAt(q, end, e);
  }
}

// The general reading of an entry a run could not take, out of line and apart from the run's
// code, so that the code a long list runs through stays small enough to be fetched quickly. The
// run goes in and out by value: its position stays in registers in the run's code.
template <typename Obj, typename Entry>
[[gnu::noinline, gnu::cold]] ReadRun ExtractOutOfRun(ObjectStream& s, Obj& obj, const Entry& e,
                                                     ReadRun run) {
  run.Commit(s);
  ExtractEntry(s, obj, e);
  run.Open(s);
  return run;
}

template <typename Obj, typename Entry>
[[gnu::always_inline]] inline void ExtractInRun(ObjectStream& s, Obj& obj, const Entry& e,
                                                ReadRun& run) {
  if (GetEntryAt(run.q, run.end, obj, e)) [[likely]]
    return;
  run = ExtractOutOfRun(s, obj, e, run);
}

// Entries I to I + N - 1, a run. Its position is local here, so that it stays in registers.
template <size_t I, typename Obj, typename Tuple, size_t... K>
inline void ExtractRun(ObjectStream& s, Obj& obj, const Tuple& t, std::index_sequence<K...>) {
  ReadRun run;
  run.inPlace = !RunHasValue<ReadRunList<Tuple>, I>(std::index_sequence<K...>{}) || s.HeaderDone();
  run.Open(s);
  (ExtractInRun(s, obj, std::get<I + K>(t), run), ...);
  run.Commit(s);
}

template <size_t I, typename Obj, typename Tuple>
inline void ExtractFrom(ObjectStream& s, Obj& obj, const Tuple& t) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    constexpr size_t n = RunLength<ReadRunList<Tuple>, I>();
    if constexpr (n >= 2) {
      ExtractRun<I>(s, obj, t, std::make_index_sequence<n>{});
      ExtractFrom<I + n>(s, obj, t);
    } else {
      ExtractEntry(s, obj, std::get<I>(t));
      ExtractFrom<I + 1>(s, obj, t);
    }
  }
}

}  // namespace detail

// Writes or reads the listed members of `obj` in list order. The direction is chosen once, so
// each member is one direct call, as in a hand-written Stream; runs of bounded members go in
// place.
template <typename Obj, typename... Entries>
inline void StreamMembers(ObjectStream& s, int insert, Obj& obj,
                          const MemberListOf<Entries...>& list) {
  if (insert)
    detail::InsertFrom<0>(s, obj, list.entries);
  else
    detail::ExtractFrom<0>(s, obj, list.entries);
}

}  // namespace kx_stream_ns
