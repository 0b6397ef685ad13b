// A message composed from several values with <<, handed to its logger when flushed.
#include "core/log/log_message_stream.h"

#include "core/log/logger.h"

namespace kx_log {

namespace {

// 128 characters that give a new message stream its storage in one step.
const std::string& BlankBuffer() {
  // Built on first use and never deleted, so streams used during program exit can still read it.
  static const std::string* blank = new std::string(128, '\0');
  return *blank;
}

}  // namespace

LogMessageStream::LogMessageStream(Logger& logger, LogSeverity severity, std::uint32_t messageId)
    : m_logger(&logger), m_severity(severity), m_messageId(messageId) {
  if (Admitted()) {
    m_text.rdbuf()->str(BlankBuffer());
    m_text.Reset();
  }
}

// Lower values are more severe: a threshold of 0 admits -1 and 0 but refuses 2.
bool LogMessageStream::Admitted() const { return m_logger->GetSeverityThreshold() >= m_severity; }

LogMessageStream& LogMessageStream::operator<<(const char* text) {
  if (Admitted()) m_text << (text != nullptr ? text : "");
  return *this;
}

LogMessageStream& LogMessageStream::operator<<(std::int32_t value) {
  if (Admitted()) m_text << value;
  return *this;
}

LogMessageStream& LogMessageStream::operator<<(const std::string& text) {
  if (Admitted()) m_text << text;
  return *this;
}

void LogMessageStream::SetSeverity(LogSeverity severity) {
  // Admitted() reads m_severity, so the old state must be taken before the assignment below.
  bool wasAdmitted = Admitted();
  bool admitted = m_logger->GetSeverityThreshold() >= severity;
  if (!wasAdmitted && admitted) m_text.Reset();
  m_severity = severity;
}

void LogMessageStream::Flush() {
  // Tests the collected text, not the threshold; it must precede the terminator, which would make
  // an empty message look non-empty.
  if (!m_text.rdbuf()->HasStorage() || m_text.Length() == 0) return;
  // LogText gets a pointer without a length, so the text needs its terminating zero.
  m_text << '\0';
  m_text.flush();
  m_logger->LogText(m_text.Data(), m_severity, m_messageId);
  m_text.Reset();
}

void LogExceptionText(const std::string& messageText) {
  LogMessageStream stream(GetDefaultLogger(), -1, 10000839);
  stream << messageText;
  // The stream has no destructor that flushes, so without this call the text would be dropped.
  stream.Flush();
}

}  // namespace kx_log
