// Exceptions raised by the encoders and decoders, with the fixed texts that reach the logs.
#pragma once

#include <iosfwd>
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

// The messaging library's exception: a message text. Deliberately outside the standard exception
// hierarchy, so that handlers tell it apart from a std::exception (and log it as such).
class KXMException {
 public:
  KXMException() = default;
  explicit KXMException(std::string text) : m_text(std::move(text)) {}
  KXMException(const KXMException&) = default;
  KXMException& operator=(const KXMException&) = default;
  virtual ~KXMException() = default;
  virtual const std::string& GetMessage() const { return m_text; }

 private:
  std::string m_text;
};

// Raised by the messaging facade when it refuses an operation. Its text is its own: the base's
// message stays empty, and GetMessage returns the own text.
class QELmException : public KXMException {
 public:
  explicit QELmException(const char* text) : m_text(text ? text : "") {}
  explicit QELmException(std::string text) : m_text(std::move(text)) {}
  ~QELmException() override = default;
  const std::string& GetMessage() const override { return m_text; }
  virtual void Print(std::ostream& os) const;

 private:
  std::string m_text;
};

}  // namespace kx_stream_ns
