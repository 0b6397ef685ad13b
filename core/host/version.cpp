// A process's version.
#include "core/host/version.h"

#include <cstring>

#include "core/hooks/core_log_hook.h"

namespace kx_coreutils_ns {
namespace {

// Copies as much of the text as fits and always terminates what it writes. The buffer is returned
// in every case, so a null one gives null back. The caller is not told that text was cut.
char* CopyToBuffer(const std::string& text, char* buffer, int length) {
  // Must come before the subtraction below: a length of 0 converted to size_t would wrap to a huge
  // value and remove the limit on the copy.
  if (buffer == nullptr || length <= 0) return buffer;
  const size_t n = std::min(text.size(), static_cast<size_t>(length) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

// A const pointer at namespace scope is private to its source file by default; the extern
// declaration in the header makes this one visible to other files.
const char* const kBuiltInLegalNotice = "Copyright (C) Norvale. All rights reserved.";

Version::Version(const char*) {}

// Only extraText may be null. The other pointers go straight into std::string, which requires a
// valid C string.
Version::Version(const char* major, const char* minor, const char* release, const char* build,
                 const char* compileDate, const char* product, const char* extraText)
    : m_major(major),
      m_minor(minor),
      m_release(release),
      m_build(build),
      m_compileDate(compileDate),
      m_product(product),
      m_extraText(extraText != nullptr ? extraText : "") {}

Version::~Version() = default;

// GetFullVersionText is virtual, so a derived class that extends it changes the banner too. The
// text is passed as an argument and not as the format, so a percent sign in it is printed as it
// stands.
void Version::LogStartup() {
  std::string text;
  GetFullVersionText(text);
  kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Main, kx_core_ns::kSevInfo, 10000355,
                      "Starting up %s", text.c_str());
}

void Version::LogShutdown() {
  std::string text;
  GetFullVersionText(text);
  kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Main, kx_core_ns::kSevInfo, 10000356,
                      "Shutting down %s", text.c_str());
}

// The built-in notice gets its own line break and "* " here, while m_legalNotice is added
// unchanged and must bring its own separators.
void Version::GetDescription(std::string& out) {
  GetFullVersionText(out);
  if (!m_legalNotice.empty())
    out += m_legalNotice;
  else
    out += std::string("\r\n* ") + kBuiltInLegalNotice + "\r\n\r\n";
}

// Builds the whole text first and cuts it afterwards, so the legal notice at the end is the first
// part lost in a short buffer.
char* Version::GetDescription(char* buffer, int length) {
  std::string text;
  GetDescription(text);
  return CopyToBuffer(text, buffer, length);
}

void Version::GetShortVersion(std::string& out) { out = m_major + "." + m_minor + "." + m_release; }

char* Version::GetShortVersion(char* buffer, int length) {
  std::string text;
  GetShortVersion(text);
  return CopyToBuffer(text, buffer, length);
}

std::string Version::GetVersionString() {
  return m_major + "." + m_minor + "." + m_release + "." + m_build;
}

void Version::GetVersion(std::string& out) { out = GetVersionString(); }

char* Version::GetVersion(char* buffer, int length) {
  return CopyToBuffer(GetVersionString(), buffer, length);
}

// Replaces the content of out and leaves no line end after the last line; whoever appends more
// must start with "\r\n". Product "P" compiled on "d" gives "P 7.17.72.40.", then "P compiled: d",
// and a third line only when there is extra text.
void Version::GetFullVersionText(std::string& out) {
  out = m_product + " " + GetVersionString() + ".\r\n" + m_product + " compiled: " + m_compileDate;
  if (!m_extraText.empty()) out += "\r\n" + m_product + " " + m_extraText;
}

}  // namespace kx_coreutils_ns
