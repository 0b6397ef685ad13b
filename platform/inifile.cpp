// Ini file held in memory.
#include "platform/inifile.h"

#include <cctype>
#include <iterator>
#include <sstream>
#include <utility>

#include "platform/atomic_file.h"

namespace kx_coreutils_ns {

namespace {

// Reads a whole ini file into sections of parsed lines, answers lookups and edits on them in
// memory, and writes the text back on request. Load splits the text and hands each line that is no
// header to ParseLine; Serialise turns the lines into text again for Save. Edits go through
// FindSection or FindOrAddSection and set m_modified, without which Save does nothing.
// m_readsBack, set by Load, makes Save refuse a file whose text would not survive the round trip.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Blanks delimit as well as brackets, so "[ relay ]" gives "relay", and "[relay one]" gives
// "relay" too.
bool IsHeaderDelimiter(char c) { return c == '[' || c == ']' || c == ' ' || c == '\t'; }

// "[ name ]": the text from the first character that is no delimiter up to the next delimiter.
std::string HeaderName(const std::string& line) {
  std::size_t begin = 0;
  while (begin < line.size() && IsHeaderDelimiter(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !IsHeaderDelimiter(line[end])) ++end;
  return line.substr(begin, end - begin);
}

}  // namespace

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values other than EOF, which
    // bytes above 0x7F would be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

Inifile::Inifile(std::string fileName, std::string separators)
    : m_fileName(std::move(fileName)), m_separators(std::move(separators)) {}

Inifile::~Inifile() = default;

// Splits at the first separator outside quotes. With separators " =", the line "port = 80" ends
// its key at the first blank, then skips "= " and yields the value "80". A line without a
// separator yields a key and an empty value.
Inifile::Line Inifile::ParseLine(const std::string& text) const {
  Line line;
  // A '#' counts only in the first column; an indented one is parsed as part of a key.
  if ((!text.empty() && text[0] == '#') || TrimRight(text).empty()) {
    line.m_kind = kCommentOrBlank;
    line.m_value = text;
    return line;
  }
  line.m_kind = kKeyValue;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::string unquoted;
  bool quoted = false;
  while (i < text.size() && m_separators.find(text[i]) == std::string::npos) {
    if (text[i] == '"') {
      // A quoted part may hold separators; the last quoted part alone is the key.
      const std::size_t close = text.find('"', i + 1);
      const std::size_t end = close == std::string::npos ? text.size() : close;
      line.m_key = text.substr(i + 1, end - i - 1);
      quoted = true;
      i = close == std::string::npos ? text.size() : close + 1;
    } else {
      unquoted += text[i++];
    }
  }
  // Trimming matters when blanks are not separators: with "=" alone, "port = 80" collects "port "
  // up to the sign.
  if (!quoted) line.m_key = TrimRight(unquoted);
  if (i < text.size()) {
    ++i;
    while (i < text.size() && (IsBlank(text[i]) || text[i] == '=')) ++i;
    std::string_view value = TrimRight(std::string_view(text).substr(i));
    if (!value.empty() && value.front() == '"') {
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
    }
    line.m_value = value;
  }
  return line;
}

int Inifile::Load() {
  std::string whole;
  // The outcome is kept even when Load fails, so that LastRead can explain a refusal.
  m_lastRead = kx_platform_ns::ReadRegularFile(m_fileName, kMaxFileBytes, whole);
  if (m_lastRead == kx_platform_ns::RegularFileRead::kNotOpened) return -1;
  if (m_lastRead != kx_platform_ns::RegularFileRead::kRead) return kRefused;
  std::istringstream in(std::move(whole));
  // Parsing fills a local list that replaces m_sections at the end.
  std::vector<Section> sections;
  Section current;
  std::string text;
  bool readsBack = true;
  bool first = true;
  while (std::getline(in, text)) {
    // Left in place, the mark would hide a '[' in the first column and the first header would be
    // read as a key.
    if (first && text.rfind(kByteOrderMark, 0) == 0) text.erase(0, kByteOrderMark.size());
    first = false;
    // Lines end at the line feed; a carriage return before it belongs to the line end. Any other
    // carriage return (lines ending in CR alone) would be written back inside a line.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find('\r') != std::string::npos) readsBack = false;
    if (!text.empty() && text[0] == '[') {
      // The first header pushes the unnamed section even when it has no lines, so after a Load the
      // front section is the unnamed one. Serialise relies on this to leave out its header.
      sections.push_back(std::move(current));
      current = Section{HeaderName(text), {}};
    } else {
      current.m_lines.push_back(ParseLine(text));
    }
  }
  sections.push_back(std::move(current));
  m_sections = std::move(sections);
  m_readsBack = readsBack;
  return 0;
}

std::string Inifile::Serialise() const {
  std::string out;
  for (const Section& section : m_sections) {
    // Lines before the first header form the unnamed section; a later "[]" keeps its header, so
    // that its lines do not join the section before.
    if (!section.m_name.empty() || &section != &m_sections.front())
      out += "[" + section.m_name + "]\n";
    for (const Line& line : section.m_lines) {
      // Comments and blank lines have an empty key and carry their full text in m_value, so they
      // are written from there.
      if (!line.m_key.empty()) {
        // Quoted where it would otherwise read back as something else: a key holding a separator,
        // or one (indented in the file) that would start a header or a comment at a line's start.
        const bool quote = line.m_key.find_first_of(m_separators) != std::string::npos ||
                           line.m_key[0] == '[' || line.m_key[0] == '#';
        out += quote ? "\"" + line.m_key + "\"" : line.m_key;
        // A key with an empty value is written bare; ParseLine gives a line without a separator an
        // empty value again.
        if (!line.m_value.empty()) out += "=" + line.m_value;
      } else {
        out += line.m_value;
      }
      out += '\n';
    }
  }
  return out;
}

int Inifile::Save() {
  if (m_modified == 0) return 0;
  if (!m_readsBack) return kNotRewritable;
  const std::string text = Serialise();
  if (text.size() > kMaxFileBytes || !kx_platform_ns::ReplaceFileAtomically(m_fileName, text))
    return -1;
  // Cleared only after the file has been replaced, so a failed Save can be tried again with the
  // changes still marked.
  m_modified = 0;
  return 0;
}

const Inifile::Section* Inifile::FindSection(std::string_view name) const {
  for (const Section& section : m_sections) {
    // The first match wins: when a file repeats a section name, lookups and edits do not reach the
    // later sections.
    if (EqualsNoCaseAscii(section.m_name, name)) return &section;
  }
  return nullptr;
}

Inifile::Section* Inifile::FindSection(std::string_view name) {
  // Casting const away is sound here because this overload runs only on a non-const object, which
  // owns the sections.
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

std::optional<std::string> Inifile::GetValue(std::string_view section, std::string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  for (const Line& line : found->m_lines) {
    // Comment lines have an empty key, so without the kind test a lookup of "" would return a
    // comment's text.
    if (line.m_kind != kCommentOrBlank && EqualsNoCaseAscii(line.m_key, key)) return line.m_value;
  }
  return std::nullopt;
}

int Inifile::GetSectionNames(std::vector<std::string>* names, const char* prefix) const {
  if (names == nullptr) return -1;
  names->clear();
  for (const Section& section : m_sections) {
    if (!section.m_name.empty() &&
        (prefix == nullptr || StartsWithNoCaseAscii(section.m_name, prefix))) {
      names->push_back(section.m_name);
    }
  }
  return static_cast<int>(names->size());
}

Inifile::Section* Inifile::FindOrAddSection(std::string_view name) {
  Section* found = FindSection(name);
  if (found != nullptr) return found;
  m_modified = 1;
  // The unnamed section can only come first.
  auto where = name.empty() ? m_sections.begin() : m_sections.end();
  // The insertion may move the other sections, so Section pointers obtained earlier are invalid
  // afterwards. The returned one holds until the next insertion.
  return &*m_sections.insert(where, Section{std::string(name), {}});
}

void Inifile::AddSection(std::string_view section) { FindOrAddSection(section); }

void Inifile::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  // Set even when the new value equals the old one, so the next Save writes the file regardless.
  m_modified = 1;
  Section* target = FindOrAddSection(section);
  for (Line& line : target->m_lines) {
    if (line.m_kind != kCommentOrBlank && EqualsNoCaseAscii(line.m_key, key)) {
      line.m_value = value;
      return;
    }
  }
  auto where = target->m_lines.end();
  // Steps back over trailing blank lines so the new key joins the block above them. With "a=1"
  // followed by two blank lines, the key goes directly after "a=1" and the gap before the next
  // header stays.
  while (where != target->m_lines.begin()) {
    const Line& previous = *std::prev(where);
    if (previous.m_kind != kCommentOrBlank || !TrimRight(previous.m_value).empty()) break;
    --where;
  }
  target->m_lines.insert(where, Line{kKeyValue, std::string(key), std::string(value)});
}

bool Inifile::RemoveValue(std::string_view section, std::string_view key) {
  Section* target = FindSection(section);
  if (target == nullptr) return false;
  for (auto it = target->m_lines.begin(); it != target->m_lines.end(); ++it) {
    if (it->m_kind != kCommentOrBlank && EqualsNoCaseAscii(it->m_key, key)) {
      // Only the first match goes; a second line with the same key then becomes the one GetValue
      // finds.
      target->m_lines.erase(it);
      m_modified = 1;
      return true;
    }
  }
  return false;
}

}  // namespace kx_coreutils_ns
