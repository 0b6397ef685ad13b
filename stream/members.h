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
// Fn(ObjectStream&, int insert). StreamMember(s, insert, "qty", qty, kCompressed) streams one
// member where the rest is written by hand. Everything here is inline and resolved at compile
// time: a list costs what the hand-written Insert/Extract calls cost.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/kx_date.h"
#include "stream/array_members.h"
#include "stream/object_stream.h"

namespace kx_stream_ns {

// ---- encodings ----

namespace wire {
enum class Kind {
  kPlain,         // integers, bool, char: little-endian at their width; enumerations 4 bytes
  kCompressed,    // integers: the compressed form of their own width and signedness
  kCompressedAs,  // a compressed Wire; reading refuses a value above the field's maximum
                  // (Arg 1) or keeps its low bits (Arg 0)
  kPlainAs,       // a plain Wire; reading keeps its low bits
  kText,          // std::string: compressed length, then the bytes
  kChars,         // char[N]: length (in the form Arg) up to the trimmed end, then those bytes
  kByteArray,     // unsigned char[N]: compressed count N, then the bytes
  kNested,        // a Streamable's members; KXDate, KXTime and in_addr as their value classes
  kElements,      // T[N] of Streamables: compressed count, then the elements
  kSequence,      // std::vector of int32_t, strings or Streamables; map of string to int32_t
  kRaw,           // the field's bytes as they are (fixed blocks); no length
};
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
template <typename W>
inline constexpr wire::Encoding<wire::Kind::kPlainAs, W> kPlainAs{};
inline constexpr wire::Encoding<wire::Kind::kText> kText{};
inline constexpr wire::Encoding<wire::Kind::kChars, void, kLengthCharArray> kChars{};
// A character array whose length goes in the compressed signed form (byte runs).
inline constexpr wire::Encoding<wire::Kind::kChars, void, kLengthSigned> kCharRun{};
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

// ---- one member ----

namespace detail {
template <typename F>
concept NestedValue =
    std::is_base_of_v<Streamable, F> || std::is_same_v<F, kx_coreutils_ns::KXDate> ||
    std::is_same_v<F, kx_coreutils_ns::KXTime> || std::is_same_v<F, in_addr>;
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
    static_assert(detail::NestedValue<F>, "kNested takes Streamables, KXDate, KXTime, in_addr");
    if constexpr (std::is_same_v<F, in_addr>)
      s.InsertInAddr(name, field);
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
    if constexpr (E::kArg)
      field = NarrowCompressed<F>(v);
    else
      field = static_cast<F>(v);
  } else if constexpr (E::kKind == K::kPlainAs) {
    typename E::Wire v{};
    s.Extract(name, v);
    field = static_cast<F>(v);
  } else if constexpr (E::kKind == K::kText) {
    s.Extract(name, field);
  } else if constexpr (E::kKind == K::kChars) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, char>, "kChars takes char[N]");
    s.ExtractChars(name, field, std::extent_v<F>, E::kArg);
  } else if constexpr (E::kKind == K::kByteArray) {
    static_assert(std::is_same_v<std::remove_extent_t<F>, unsigned char>,
                  "kByteArray takes unsigned char[N]");
    s.ExtractByteArray(name, field, std::extent_v<F>);
  } else if constexpr (E::kKind == K::kNested) {
    static_assert(detail::NestedValue<F>, "kNested takes Streamables, KXDate, KXTime, in_addr");
    if constexpr (std::is_same_v<F, in_addr>)
      s.ExtractInAddr(name, field);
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

namespace detail {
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
}  // namespace detail

// Writes or reads the listed members of `obj` in list order. The direction is chosen once, so
// each member is one direct call, as in a hand-written Stream.
template <typename Obj, typename... Entries>
inline void StreamMembers(ObjectStream& s, int insert, Obj& obj,
                          const MemberListOf<Entries...>& list) {
  if (insert)
    std::apply([&](const Entries&... e) { (detail::InsertEntry(s, obj, e), ...); }, list.entries);
  else
    std::apply([&](const Entries&... e) { (detail::ExtractEntry(s, obj, e), ...); }, list.entries);
}

}  // namespace kx_stream_ns
