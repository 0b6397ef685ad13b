// A message composed from several values with <<, handed to its logger when flushed. Nothing is
// collected while the logger's threshold does not admit the message's severity.
#pragma once

#include <cstdint>
#include <string>

#include "core/log/log_item.h"
#include "core/log/reusable_stringstream.h"

namespace kx_log {

class Logger;

class LogMessageStream {
 public:
  LogMessageStream(Logger& logger, LogSeverity severity, std::uint32_t messageId);
  LogMessageStream(const LogMessageStream&) = delete;
  LogMessageStream& operator=(const LogMessageStream&) = delete;

  LogMessageStream& operator<<(const char* text);
  LogMessageStream& operator<<(std::int32_t value);
  LogMessageStream& operator<<(const std::string& text);

  void SetSeverity(LogSeverity severity);
  // Hands the collected text (if any) to the logger and starts the next message.
  void Flush();

 private:
  bool Admitted() const;

  Logger* m_logger;
  NTLSStorage::reusable_stringstream m_text;
  LogSeverity m_severity;
  std::uint32_t m_messageId;
};

// Logs an exception's message text on the default logger (severity -1, identifier 10000839);
// an empty text logs nothing. Callers pass the text of the messaging library's exception.
void LogExceptionText(const std::string& messageText);

}  // namespace kx_log
