// Ini file held in memory: sections of key/value lines, looked up without regard to case and
// written back with its comments, blank lines and order as read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"

namespace kx_coreutils_ns {

class Inifile {
 public:
  enum LineKind : int { kNone = 0, kCommentOrBlank = 1, kKeyValue = 2 };

  struct Line {
    int m_kind = kNone;
    std::string m_key;
    std::string m_value;  // for comments and blank lines, the whole line as read
  };

  struct Section {
    std::string m_name;  // empty for the lines before the first header
    std::vector<Line> m_lines;
  };

  // separators: characters any of which ends a key, for example " =".
  Inifile(std::string fileName, std::string separators);
  virtual ~Inifile();

  // Save's result for a file that would not be written back as it was read.
  static constexpr int kNotRewritable = -2;
  // Load's result for a file refused unread: not a regular file (a FIFO would block the reader),
  // or larger than kMaxFileBytes; LastRead() tells which.
  static constexpr int kRefused = -3;
  // The largest file read or written: the settings files of this system (the registry file, the
  // relay configuration) hold a few kilobytes.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

  // -1 when the file cannot be opened, kRefused when it is refused (contents untouched in
  // both), else replaces the contents; 0. A leading UTF-8 byte-order mark is skipped.
  [[nodiscard]] virtual int Load();
  // How the last Load went with the file.
  [[nodiscard]] kx_platform_ns::RegularFileRead LastRead() const { return m_lastRead; }
  // Writes the whole file when modified: 0 when not modified or written, -1 when it could not
  // be written or would be larger than kMaxFileBytes, kNotRewritable when the file as read would
  // lose text by being written back (a carriage return that ends no line: lines ending in CR
  // alone); the old file is then left as it was.
  [[nodiscard]] virtual int Save();
  // False when the loaded file holds text that writing it back would lose.
  [[nodiscard]] bool ReadsBackAsWritten() const { return m_readsBack; }

  // Value of the first key/value line with that key in the first section with that name.
  std::optional<std::string> GetValue(std::string_view section, std::string_view key) const;
  // Clears names and appends the non-empty section names beginning with prefix (all when
  // null), in file order; returns their number, or -1 when names is null.
  [[nodiscard]] int GetSectionNames(std::vector<std::string>* names,
                                    const char* prefix = nullptr) const;

  // Caller-side changes; each sets the modified flag. SetValue replaces the first line with the
  // key, else adds one after the section's last non-blank line (the section is added at the
  // end when missing).
  void SetValue(std::string_view section, std::string_view key, std::string_view value);
  // Removes the first line with that key; false when there is none.
  [[nodiscard]] bool RemoveValue(std::string_view section, std::string_view key);
  // Adds an empty section at the end unless one of that name exists.
  void AddSection(std::string_view section);

  void SetModified(std::uint32_t modified) { m_modified = modified; }
  [[nodiscard]] std::uint32_t IsModified() const { return m_modified; }
  const std::string& FileName() const { return m_fileName; }
  const std::vector<Section>& Sections() const { return m_sections; }

  // The key, kind and value one text line of a section yields.
  Line ParseLine(const std::string& text) const;

 private:
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  Section* FindOrAddSection(std::string_view name);
  std::string Serialise() const;

  std::string m_fileName;
  std::string m_separators;
  std::vector<Section> m_sections;
  std::uint32_t m_modified = 0;
  bool m_readsBack = true;
  kx_platform_ns::RegularFileRead m_lastRead = kx_platform_ns::RegularFileRead::kNotOpened;
};

// ASCII comparison without regard to case.
[[nodiscard]] bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix);

}  // namespace kx_coreutils_ns
