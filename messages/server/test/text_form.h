// A text form of Protocol for the tests (the system defines none): it writes what the binary
// protocol writes and keeps the comments it is given.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream/object_stream.h"
#include "stream/protocol.h"

namespace kx_trading_test {

// A text form: a protocol of a kind of its own.
class CommentingProto : public kx_stream_ns::BinaryProto {
 public:
  explicit CommentingProto(std::shared_ptr<std::vector<std::string>> comments)
      : m_comments(std::move(comments)) {
    m_kind = 1;
  }
  kx_stream_ns::Protocol* Clone() const override { return new CommentingProto(*this); }
  void Comment(const char* text) override { m_comments->push_back(text); }

 private:
  std::shared_ptr<std::vector<std::string>> m_comments;
};

// The comments of the object's text form (or of its binary form when `text` is false).
inline std::vector<std::string> CommentsOf(kx_stream_ns::Streamable& object, bool text) {
  auto comments = std::make_shared<std::vector<std::string>>();
  std::stringbuf sb;
  std::iostream ios(&sb);
  CommentingProto commenting(comments);
  kx_stream_ns::BinaryProto binary(true);
  {
    kx_stream_ns::ObjectStream s(ios,
                                 text ? static_cast<kx_stream_ns::Protocol&>(commenting) : binary);
    s.InsertObject("object", object);
  }
  return *comments;
}

// The bytes of the object's text form.
inline std::string TextFormOf(kx_stream_ns::Streamable& object) {
  auto comments = std::make_shared<std::vector<std::string>>();
  std::stringbuf sb;
  std::iostream ios(&sb);
  CommentingProto commenting(comments);
  {
    kx_stream_ns::ObjectStream s(ios, commenting);
    s.InsertObject("object", object);
  }
  return sb.str();
}

}  // namespace kx_trading_test
