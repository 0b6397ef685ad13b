// String streams whose storage is kept from one text to the next: log lines are formatted into
// them and written out from them without a fresh allocation per message.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

namespace NTLSStorage {

template <class C, class Tr = std::char_traits<C>>
class basic_reusable_stringbuf : public std::basic_stringbuf<C, Tr> {
  using Base = std::basic_stringbuf<C, Tr>;

 public:
  basic_reusable_stringbuf() : Base(std::ios_base::in | std::ios_base::out) {}
  // Starts with initial.size() characters of storage; the text itself is empty.
  explicit basic_reusable_stringbuf(const std::basic_string<C, Tr>& initial)
      : Base(initial, std::ios_base::in | std::ios_base::out) {
    Reset();
  }
  basic_reusable_stringbuf(basic_reusable_stringbuf&&) = default;
  basic_reusable_stringbuf& operator=(basic_reusable_stringbuf&&) = default;

  // Put and get positions back to the start; the storage stays.
  void Reset() {
    this->setp(this->pbase(), this->epptr());
    this->setg(this->eback(), this->eback(), this->eback());
  }
  void swap(basic_reusable_stringbuf& other) { Base::swap(other); }

  bool HasStorage() const { return this->pbase() != nullptr || this->eback() != nullptr; }
  const C* Data() const { return this->pbase(); }
  // Characters put since the last reset.
  std::size_t Length() const { return static_cast<std::size_t>(this->pptr() - this->pbase()); }
  // Moves the put position back to length characters from the start (length <= Length()).
  void Truncate(std::size_t length) {
    C* base = this->pbase();
    C* end = this->epptr();
    this->setp(base, end);
    this->pbump(static_cast<int>(length));
  }
};

namespace detail {

// A standard stream (input/output or output only) over its own reusable string buffer.
template <class Stream, class C, class Tr>
class basic_reusable_stream : public Stream {
 public:
  basic_reusable_stream() : Stream(nullptr) { this->init(&m_buf); }
  explicit basic_reusable_stream(const std::basic_string<C, Tr>& initial)
      : Stream(nullptr), m_buf(initial) {
    this->init(&m_buf);
  }
  basic_reusable_stream(const basic_reusable_stream&) = delete;
  basic_reusable_stream& operator=(const basic_reusable_stream&) = delete;

  basic_reusable_stringbuf<C, Tr>* rdbuf() { return &m_buf; }
  void Reset() {
    m_buf.Reset();
    this->clear();
  }
  void swap(basic_reusable_stream& other) {
    Stream::swap(other);
    m_buf.swap(other.m_buf);
  }
  const C* Data() const { return m_buf.Data(); }
  std::size_t Length() const { return m_buf.Length(); }
  std::basic_string<C, Tr> Text() const { return std::basic_string<C, Tr>(Data(), Length()); }

 private:
  basic_reusable_stringbuf<C, Tr> m_buf;
};

}  // namespace detail

template <class C, class Tr = std::char_traits<C>>
using basic_reusable_stringstream =
    detail::basic_reusable_stream<std::basic_iostream<C, Tr>, C, Tr>;
template <class C, class Tr = std::char_traits<C>>
using basic_reusable_ostringstream =
    detail::basic_reusable_stream<std::basic_ostream<C, Tr>, C, Tr>;

using reusable_stringbuf = basic_reusable_stringbuf<char>;
using reusable_stringstream = basic_reusable_stringstream<char>;
using reusable_ostringstream = basic_reusable_ostringstream<char>;

}  // namespace NTLSStorage
