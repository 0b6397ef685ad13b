// Exceptions raised by the encoders and decoders, with the fixed texts that reach the logs.
#pragma once

#include <stdexcept>
#include <string>

#include "stream/class_identity.h"

namespace kx_stream_ns {

class StreamExceptionBase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~StreamExceptionBase() override = default;
};

// A read ran out of data or met data that cannot be right.
class StreamUnderflow : public StreamExceptionBase {
 public:
  explicit StreamUnderflow(const std::string& text);
  ~StreamUnderflow() override = default;
};

// A write could not be completed.
class StreamOverflow : public StreamExceptionBase {
 public:
  explicit StreamOverflow(const std::string& text);
  ~StreamOverflow() override = default;
};

// No factory is registered for a class identity.
class UnknownClass : public StreamExceptionBase {
 public:
  explicit UnknownClass(const ClassIdentity& id);
  ~UnknownClass() override = default;
};

// The class header names another class than the object being read.
class ClassMismatch : public StreamUnderflow {
 public:
  ClassMismatch(const ClassIdentity& expected, const ClassIdentity& readIn);
  ~ClassMismatch() override = default;
};

// The class header carries a version other than the accepted one (major x 100 + minor).
class WrongProtocolVersion : public StreamUnderflow {
 public:
  WrongProtocolVersion(const ClassIdentity& readIn, unsigned version);
  ~WrongProtocolVersion() override = default;
};

// The messaging library's exception: a message text.
class KXMException : public std::exception {
 public:
  explicit KXMException(std::string text) : m_text(std::move(text)) {}
  ~KXMException() override = default;
  virtual const std::string& GetMessage() const { return m_text; }
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// Raised by the messaging facade when it refuses an operation.
class QELmException : public KXMException {
 public:
  explicit QELmException(const char* text) : KXMException(text ? text : "") {}
  explicit QELmException(const std::string& text) : KXMException(text) {}
  ~QELmException() override = default;
  virtual void Print(std::ostream& os) const;
};

}  // namespace kx_stream_ns
