// Text built in a fixed buffer without allocation or locale, for reports written from signal
// handlers. Appends past the capacity are cut off; the text stays terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx_coreutils_ns {

// Capacity counts the terminator, so 8 holds 7 characters, and it must be at least 1. Appending
// methods return the object for chaining.
template <std::size_t Capacity>
class SignalSafeText {
 public:
  SignalSafeText() { m_text[0] = '\0'; }

  const char* c_str() const { return m_text; }
  std::size_t size() const { return m_size; }
  void Clear() {
    m_size = 0;
    m_text[0] = '\0';
  }

  SignalSafeText& Append(const char* text) {
    if (text == nullptr) return *this;
    return Append(text, std::strlen(text));
  }
  SignalSafeText& Append(const char* text, std::size_t length) {
    // m_size stays at or below Capacity - 1, so this cannot wrap. With capacity 8 and 5 characters
    // held, room is 2.
    const std::size_t room = Capacity - 1 - m_size;
    if (length > room) length = room;
    std::memcpy(m_text + m_size, text, length);
    m_size += length;
    m_text[m_size] = '\0';
    return *this;
  }
  SignalSafeText& Repeat(char c, std::size_t count) {
    while (count-- > 0) Append(&c, 1);
    return *this;
  }
  // Unsigned decimal, zero-padded to width.
  SignalSafeText& Decimal(std::uint64_t value, std::size_t width = 0) {
    // A 64-bit value has at most 20 digits; a width above 24 is cut to 24. Digits are collected
    // lowest first and appended in reverse: 7 with width 3 gives "007".
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width && n < sizeof digits) digits[n++] = '0';
    while (n > 0) Append(&digits[--n], 1);
    return *this;
  }
  SignalSafeText& Signed(std::int64_t value) {
    if (value < 0) {
      Append("-", 1);
      // Negating as unsigned avoids overflow for the smallest value, which prints as
      // -9223372036854775808.
      return Decimal(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
    }
    return Decimal(static_cast<std::uint64_t>(value));
  }
  // Upper-case hexadecimal, zero-padded to width.
  SignalSafeText& Hex(std::uint64_t value, std::size_t width = 0, bool upper = true) {
    const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // A value has at most 16 digits and padding stops at 20. 0xD431 with width 8 gives "0000D431".
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = digitsOf[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n < width && n < sizeof digits) digits[n++] = '0';
    while (n > 0) Append(&digits[--n], 1);
    return *this;
  }

 private:
  char m_text[Capacity];
  std::size_t m_size = 0;
};

}  // namespace kx_coreutils_ns
