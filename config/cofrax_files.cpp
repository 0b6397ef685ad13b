// The two configuration files: where they are found, reading setting values out of them, and
// writing one persisted value back (raising the revision count for the main file).
#include "config/cofrax_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "config/cofrax_api.h"
#include "config/cofrax_load.h"
#include "config/cofrax_log.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/sys_thread.h"
#include "platform/registry.h"
#include "platform/regular_file.h"

namespace BriskoNS {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::KXCriticalSection;

// Both paths are written under the lock before set is stored with release order. A reader that
// sees set as true with acquire order may therefore read the strings without the lock; this holds
// only as long as they are not changed afterwards.
struct FilePaths {
  KXCriticalSection lock{3000};
  std::atomic<bool> set{false};
  std::string main;
  std::string local;
};

// Built on first use, so code that runs while other static objects are still being initialised
// already finds it ready.
FilePaths& Paths() {
  static FilePaths paths;
  return paths;
}

// Matches one XML comment. Inside the loop a ">" is accepted only together with two characters
// before it that are not both dashes, so the match cannot run past the first "-->" into a
// following comment. All groups are non-capturing, because MakeConfigValuePattern counts on its
// own group being number 1.
const std::string& Comment() {
  static const std::string comment = "(?:<!--(?:[^>]|[^-]->|-[^-]>|[^-][^-]>)*-->)";
  return comment;
}

// Any run of white space and comments, also an empty one: what may stand between two tags without
// changing the setting.
const std::string& Space() {
  static const std::string space = "(?:\\s|" + Comment() + ")*";
  return space;
}

// Whether the text is well-formed UTF-8 made only of characters that XML 1.0 allows in a
// document; anything else written into a file would stop its next load.
bool IsXmlText(const std::string& text) {
  // Decodes one character per round: the first byte gives the number of continuation bytes, each
  // of which adds six bits. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC. The bytes 80 to
  // C1 and those above F4 cannot start a character and are refused.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::uint32_t cp = 0;
    int more = 0;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1Fu;
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0Fu;
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07u;
      more = 3;
    } else {
      return false;
    }
    // The character needs more + 1 bytes. With only E2 82 left, 2 <= 2 holds and the text is
    // refused before the loop would read past its end.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond the last code point.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // Of the control characters below 0x20 only tab, line feed and carriage return pass. The gaps
    // between the ranges leave out the surrogates D800 to DFFF and the two values FFFE and FFFF.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) return false;
    p += more + 1;
  }
  return true;
}

// A name goes into the file as attribute value and comment text: no markup characters.
bool IsWritableName(const std::string& name) {
  // RewriteConfigValue inserts the name unescaped, so it must not need escaping. "--" is refused
  // because XML does not allow it inside a comment, and the name is written into one.
  if (!IsXmlText(name)) return false;
  return name.find_first_of("<>&\"'") == std::string::npos && name.find("--") == std::string::npos;
}

}  // namespace

// ---- locating the files ----

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  // Puts quotes around arguments with a blank or tab, so that DirectoryFromCommandLine can tell
  // where a path ends: "-cofraxpath" and "/opt/my cfg" become -cofraxpath "/opt/my cfg".
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    if (a.find_first_of(" \t") != std::string::npos) {
      line += '"' + a + '"';
    } else {
      line += a;
    }
  }
  return line;
}

// The system lists the arguments in this file with a null byte after each. If it cannot be opened,
// the line is empty and the option counts as not given.
std::string ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return JoinCommandLine(arguments);
}

// Takes what follows the option and its white space: up to the closing quote if it starts with a
// quote, else up to the first blank. For "/a b" in quotes the closing quote is at position 5, so
// four characters from position 1 are taken. Without a closing quote the whole rest is used.
bool DirectoryFromCommandLine(const std::string& commandLine, std::string& directory) {
  static const std::regex option("-cofraxpath(\\s*)");
  std::smatch match;
  if (!std::regex_search(commandLine, match, option)) return false;
  const std::string rest = match.suffix().str();
  if (!rest.empty() && rest[0] == '"') {
    const auto close = rest.find('"', 1);
    directory = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    directory = rest.substr(0, rest.find(' '));
  }
  return true;
}

bool ReadRegistryString(const std::string& keyPath, const std::string& valueName,
                        std::string& text) {
  using namespace kx_platform_ns;
  // What the settings file refuses (a FIFO or a huge file in its place) is told in this log.
  SetRegistryLog([](const std::string& problem) {
    CofraxLog(kx_log::kSeverityError, 10000025, kCofraxErrorPrefix, "%s%s", problem.c_str());
  });
  RegKey key;
  if (key.Open(RegKey::LocalMachine(), keyPath, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  // The first query asks for type and size only; the text is fetched further down, once the type
  // is known to be one of the two string types.
  std::uint32_t type = REG_NONE;
  std::uint32_t size = 0;
  if (key.QueryValue(valueName, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    CofraxLog(kx_log::kSeverityWarning, 10000025, kCofraxErrorPrefix,
              "%sunsupported registry entry type HKEY_LOCAL_MACHINE\\%s%s, must use REG_SZ",
              keyPath.c_str(), valueName.c_str());
    return false;
  }
  std::string value;
  if (key.QueryString(valueName, &value) != ERROR_SUCCESS) value.clear();
  // Cuts at the first null byte, since a stored string may include its terminator, which would
  // otherwise end up inside the file path.
  value = value.substr(0, value.find('\0'));
  // Beyond the expansion buffer the expansion fails and gives the empty text.
  text = type == REG_EXPAND_SZ ? kx_coreutils_ns::SysExpandEnvironmentStrings(value) : value;
  key.Close();
  return true;
}

// Records the paths once; a call that finds them recorded returns false and changes nothing. They
// are published before the main file is tried, so LocateCofraxFiles can name the file in its
// message when the open fails.
bool BuildCofraxFilePaths(const std::string& directory) {
  FilePaths& p = Paths();
  CriticalSectionLock hold(p.lock, true);
  if (!p.local.empty()) return false;
  if (p.main.empty()) {
    p.main = directory + "/" + kMainFileName;
    p.local = directory + "/" + kLocalFileName;
    p.set.store(true, std::memory_order_release);
  }
  return OpenWithRetry(p.main, nullptr) == kx_xmlhelp_ns::RegularFileStatus::kRead;
}

namespace {
// The directory named by "-cofraxpath" on the command line, else by the registry.
bool FindCofraxDirectory(std::string& directory) {
  return DirectoryFromCommandLine(ProcessCommandLine(), directory) ||
         ReadRegistryString(kCofraxRegistryKey, kFileLocationValue, directory);
}
}  // namespace

// Only a question: unlike LocateCofraxFiles it logs no missing folder, records no path and tries
// the main file once, without the waits of OpenWithRetry.
bool CofraxFilesExist() {
  if (Paths().set.load(std::memory_order_acquire)) return true;
  std::string directory;
  return FindCofraxDirectory(directory) &&
         kx_xmlhelp_ns::ReadRegularFile(directory + "/" + kMainFileName, nullptr) ==
             kx_xmlhelp_ns::RegularFileStatus::kRead;
}

bool LocateCofraxFiles() {
  FilePaths& p = Paths();
  if (p.set.load(std::memory_order_acquire)) return true;
  CriticalSectionLock hold(p.lock, true);
  // Asked again under the lock, because another thread may have recorded the paths while this one
  // was waiting.
  if (p.set.load(std::memory_order_acquire)) return true;
  std::string directory;
  if (!FindCofraxDirectory(directory)) {
    // The message below names no file: say where the folder was looked for.
    CofraxLog(kx_log::kSeverityError, 10000026, kCofraxErrorPrefix,
              "%sno configuration folder: no -cofraxpath option, and no value %s in [%s] of the "
              "settings file %s",
              kFileLocationValue, kCofraxRegistryKey, kx_platform_ns::RegistryFilePath().c_str());
    CofraxLog(kx_log::kSeverityCriticalError, 10000002, kCofraxErrorPrefix,
              "%scannot open file: (%s)", "NoFileName");
    return false;
  }
  // BuildCofraxFilePaths takes the same lock again on this thread, so this lock too must be
  // re-entrant.
  const bool result = BuildCofraxFilePaths(directory);
  if (!result) {
    CofraxLog(kx_log::kSeverityCriticalError, 10000002, kCofraxErrorPrefix,
              "%scannot open file: (%s)", p.main.c_str());
  }
  return result;
}

std::string CofraxMainPath() {
  FilePaths& p = Paths();
  if (p.set.load(std::memory_order_acquire)) return p.main;
  return {};
}

std::string CofraxLocalPath() {
  FilePaths& p = Paths();
  if (p.set.load(std::memory_order_acquire)) return p.local;
  return {};
}

// ---- reading and writing whole files ----

kx_xmlhelp_ns::RegularFileStatus OpenWithRetry(const std::string& path, std::string* bytes) {
  using kx_xmlhelp_ns::RegularFileStatus;
  RegularFileStatus status = kx_xmlhelp_ns::ReadRegularFile(path, bytes);
  // Only a failed open is tried again, since the file may be missing just for a moment; other
  // results are final. At most six attempts with five waits of 333 ms, so a file that is really
  // absent costs about 1.7 seconds.
  for (int attempt = 0; status == RegularFileStatus::kCannotOpen && attempt < 5; ++attempt) {
    kx_coreutils_ns::SysSleep(333);
    status = kx_xmlhelp_ns::ReadRegularFile(path, bytes);
  }
  return status;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  if (OpenWithRetry(path, &text) != kx_xmlhelp_ns::RegularFileStatus::kRead) {
    CofraxLog(kx_log::kSeverityWarning, 10000021, kCofraxErrorPrefix, "%scannot read file %s",
              path.c_str());
    return false;
  }
  return true;
}

bool WriteFileReplacing(const std::string& path, const std::string& text) {
  // What the reader would refuse is not written.
  if (text.size() > kx_xmlhelp_ns::kMaxConfigFileBytes) {
    CofraxLog(kx_log::kSeverityWarning, 10000022, kCofraxErrorPrefix,
              "%scannot write file %s: larger than a configuration file may be", path.c_str());
    return false;
  }
  // The new text goes to a second file in the same directory, so the rename stays within one file
  // system and replaces the old file in one step. A reader gets either the old text or the new
  // one, not a half-written file.
  const std::string temp = path + ".cfxtmp";
  struct stat st {};
  // Keeps the permission bits of the file being replaced: 0100640 & 07777 leaves 0640. A file that
  // does not exist yet gets 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // Created afresh: a FIFO left at that name would otherwise hold the writer.
  const int fd = kx_platform_ns::CreateFreshFile(temp, mode);
  if (fd < 0) {
    CofraxLog(kx_log::kSeverityWarning, 10000022, kCofraxErrorPrefix, "%scannot write file %s",
              path.c_str());
    return false;
  }
  bool ok = true;
  // write may take only part of the text, so the loop goes on from done. An interrupted call is
  // repeated; a result of 0 counts as failure, or the loop might not end.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // fchmod sets the exact mode, because the process's umask may have removed bits at creation.
  // fsync comes before the rename, so that after a crash the name does not stand for a file whose
  // data had not reached the disk.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released after an earlier failure too; its own
  // error also stops the rename.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    CofraxLog(kx_log::kSeverityWarning, 10000022, kCofraxErrorPrefix, "%scannot write file %s",
              path.c_str());
  }
  return ok;
}

// ---- the process-wide file record ----

CofraxFiles::CofraxFiles() {
  (void)LocateCofraxFiles();
  m_mainPath = CofraxMainPath();
  m_localPath = CofraxLocalPath();
}

CofraxFiles& GetCofraxFiles() {
  static CofraxFiles files;  // built once; a throwing build is retried by the next caller
  return files;
}

// While writing is deferred, the held text is the current one: it contains changes that the file
// on disk does not have yet.
bool CofraxFiles::Read(bool main, std::string& text) {
  CriticalSectionLock hold(m_lock, true);
  if (m_deferred) {
    text = main ? m_mainText : m_localText;
    return true;
  }
  return ReadWholeFile(main ? m_mainPath : m_localPath, text);
}

bool CofraxFiles::Write(bool main, const std::string& text) {
  CriticalSectionLock hold(m_lock, true);
  if (m_deferred) {
    (main ? m_mainText : m_localText) = text;
    return true;
  }
  return WriteFileReplacing(main ? m_mainPath : m_localPath, text);
}

bool CofraxFiles::IsDeferred() {
  CriticalSectionLock hold(m_lock, true);
  return m_deferred;
}

void CofraxFiles::MarkRevisionPending() {
  CriticalSectionLock hold(m_lock, true);
  m_revisionPending = true;
}

void CofraxFiles::WriteBoth() {
  CriticalSectionLock hold(m_lock, true);
  // A file that could not be read when writing was deferred is not replaced by an empty text.
  if (m_localHeld && !WriteFileReplacing(m_localPath, m_localText)) return;
  if (m_mainHeld) (void)WriteFileReplacing(m_mainPath, m_mainText);
}

void CofraxFiles::FlushRevision() {
  CriticalSectionLock hold(m_lock, true);
  // Cleared before the count is raised: RaiseRevisionCount would otherwise find writing still
  // deferred, mark the revision pending again and return without writing anything.
  m_deferred = false;
  if (m_revisionPending) {
    (void)RaiseRevisionCount();
    m_revisionPending = false;
  }
}

void CofraxFiles::SetDeferred(bool on, bool discard) {
  CriticalSectionLock hold(m_lock, true);
  // Switching on twice must not read the files again, as that would replace held changes by the
  // old texts from disk.
  if (on == m_deferred) return;
  if (on) {
    m_mainHeld = ReadWholeFile(m_mainPath, m_mainText);
    m_localHeld = ReadWholeFile(m_localPath, m_localText);
  } else {
    if (!discard) {
      // The held texts go out first. FlushRevision then writes the raised count into the main file
      // on disk; in the other order the held text would overwrite it with the old count.
      WriteBoth();
      FlushRevision();
    }
    m_mainText.clear();
    m_localText.clear();
    m_mainHeld = m_localHeld = false;
  }
  m_deferred = on;
}

// ---- reading setting values ----

namespace {
// The file whose load failed last and why, under the load lock.
struct LoadFailure {
  std::string path;
  std::string reason;
};
LoadFailure g_loadFailure;
}  // namespace

// Logs at once and also remembers the failure for LogUnloadedSettings. Only the last one is kept,
// so a second failure replaces the first.
void LogLoadFailure(const std::string& path, const std::string& reason) {
  CofraxLog(kx_log::kSeverityWarning, 10000020, kCofraxErrorPrefix, "%sparsing file [%s] %s",
            path.c_str(), reason.c_str());
  g_loadFailure = {path, reason};
}

void LogUnloadedSettings() {
  if (g_loadFailure.path.empty()) return;
  // The parser's text on one line: a line break and the indent after it become "; ", another
  // control byte a blank.
  std::string reason;
  for (std::size_t i = 0; i < g_loadFailure.reason.size(); ++i) {
    const auto c = static_cast<unsigned char>(g_loadFailure.reason[i]);
    if (c == '\n') {
      reason += "; ";
      while (i + 1 < g_loadFailure.reason.size() && g_loadFailure.reason[i + 1] == ' ') ++i;
    } else {
      reason += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
  }
  CofraxLog(kx_log::kSeverityError, 10000027, kCofraxErrorPrefix,
            "%sthe settings of [%s] were not loaded: %s", g_loadFailure.path.c_str(),
            reason.c_str());
  // Forgotten once told, so a later call does not report the same failure again.
  g_loadFailure = {};
}

bool LoadXmlDocument(kx_xmlhelp_ns::XMLHelp& helper, const std::string& path,
                     kx_xmlhelp_ns::ElementTree& tree) {
  try {
    helper.LoadFile(path);
    tree = helper.Parse(kx_xmlhelp_ns::kValidateAlways);
    if (tree) return true;
    // An empty tree is thrown as the parser's own exception type, so it takes the same path
    // through the handler as a parse error and is logged and remembered there.
    throw kx_xmlhelp_ns::XMLHelp::Ex("no document element");
  } catch (const kx_xmlhelp_ns::XMLHelp::Ex& e) {
    LogLoadFailure(path, e.what());
    return false;
  }
}

bool ReadConfigValues(kx_xmlhelp_ns::ElementWalker walk, const kx_xmlhelp_ns::ElementWalker& end,
                      std::vector<LoadedValue>& values) {
  if (walk == end) return true;
  // Steps over the container itself. From here the walk is read in pairs: an element with the "dn"
  // attribute, then the element that holds its text. For dn "a" and the text 5, the entry added
  // has the name "a" and the text "5".
  ++walk;
  while (!(walk == end)) {
    // A pair without "dn" has the empty name, which no key has.
    std::string name = walk->GetAttribute("dn");
    ++walk;
    // A last element without a partner holds no value and is dropped; reading on would go past the
    // end.
    if (walk == end) break;
    values.push_back(LoadedValue{std::move(name), 1, walk->Text()});
    ++walk;
  }
  return true;
}

bool LoadLocalSettings(std::vector<LoadedValue>& values) {
  const std::string path = CofraxLocalPath();
  // Only a file that cannot be opened is absent; anything else in its place fails the parse.
  if (OpenWithRetry(path, nullptr) == kx_xmlhelp_ns::RegularFileStatus::kCannotOpen) {
    CofraxLog(kx_log::kSeverityInfo, 10000003, kCofraxInfoPrefix,
              "%sno local settings file present");
    // The local file is optional, so its absence counts as a successful load with no values added.
    return true;
  }
  auto helper = kx_xmlhelp_ns::XMLHelp::Create("xerces-c");
  kx_xmlhelp_ns::ElementTree tree;
  if (!helper || !LoadXmlDocument(*helper, path, tree)) return false;
  kx_xmlhelp_ns::ElementWalker at =
      FindFirstElement(kx_xmlhelp_ns::ElementWalker(tree), "config-values");
  // A local file without a values container holds no values.
  if (at == kx_xmlhelp_ns::ElementWalker()) return true;
  return ReadConfigValues(kx_xmlhelp_ns::ElementWalker::Subtree(at), kx_xmlhelp_ns::ElementWalker(),
                          values);
}

// ---- writing one value back ----

std::string EscapeXmlText(const std::string& text) {
  // Each input character is looked at once, so the "&" of an escape just written is not escaped
  // again: a<b&c becomes a&lt;b&amp;c.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool EscapeRegexChars(std::string& escaped, const std::string& name) {
  try {
    // The bar too: unescaped it would split the pattern and match another setting.
    static const boost::regex special("[.*?+(){}^$|\\[\\]\\\\]", boost::regex::perl);
    // The format puts a backslash before each special character: a.b[1] becomes a\.b\[1\]. A dot
    // left bare would also match any other character and so could hit a different setting's name.
    escaped =
        boost::regex_replace(name, special, "\\\\$0", boost::match_default | boost::format_perl);
    return true;
  } catch (const std::exception&) {
    CofraxLog(kx_log::kSeverityWarning, 10000024, kCofraxErrorPrefix,
              "%scannot modify value \"%s\"", name.c_str());
    return false;
  }
}

// Group 1 is the whole value element with its tags, the part that RewriteConfigValue replaces.
// White space and comments may stand around it. The name must already be escaped, and dn must be
// the element's only attribute, since ">" has to follow its closing quote.
void MakeConfigValuePattern(std::string& pattern, const std::string& escapedName) {
  pattern = "<config-value\\s+dn=['\"]" + escapedName + "['\"]>" + Space() +
            "(?:" + "(?:\\s*?(<value>.*?</value>))" + ")" + Space() + "</config-value.*?>";
}

const std::string& XmlSpacingPattern() { return Space(); }

bool RewriteConfigValue(const std::string& name, const TypeSpecBase& spec, bool inMainFile,
                        const TypedValue& value) {
  std::string valueText;
  // Checked before any file is read: a text with characters that XML forbids cannot be rescued by
  // escaping.
  if (!spec.ToText(value, valueText) || !IsXmlText(valueText)) return false;
  CofraxFiles& files = GetCofraxFiles();
  std::string text;
  if (!(inMainFile ? files.ReadMain(text) : files.ReadLocal(text))) return false;
  const std::string element = "<value>" + EscapeXmlText(valueText) + "</value>";

  std::string escapedName;
  if (!EscapeRegexChars(escapedName, name)) return false;
  std::string pattern;
  MakeConfigValuePattern(pattern, escapedName);
  boost::smatch match;
  // Both building the pattern and searching can throw; Boost ends a search that grows too complex
  // with an exception. The file is then left as it is. mod_s lets the dot match line breaks, so a
  // value over several lines is found.
  try {
    const boost::regex re(pattern, boost::regex::perl | boost::regex::mod_s);
    boost::regex_search(text, match, re);
  } catch (const std::exception&) {
    CofraxLog(kx_log::kSeverityWarning, 10000024, kCofraxErrorPrefix,
              "%scannot modify value \"%s\"", name.c_str());
    return false;
  }
  if (!match.empty() && match[1].matched) {
    // Only the value element is exchanged, so comments and spacing around it survive. Position and
    // length are taken before the text changes, because the match refers into that same text.
    const auto begin = static_cast<std::size_t>(match.position(1));
    text.replace(begin, static_cast<std::size_t>(match.length(1)), element);
  } else {
    // The setting is not in the file yet, so a new element is added just before the end of the
    // container. Without that closing tag there is no place for it, and nothing is written.
    const auto end = text.find("</config-values>");
    if (end == std::string::npos) {
      CofraxLog(kx_log::kSeverityWarning, 10000023, kCofraxErrorPrefix, "%sfile corrupt");
      return false;
    }
    text.insert(end, "\n\n<!-- inserted by API: " + name + " -->\n" + "\t<config-value dn=\"" +
                         name + "\">\n" + "\t\t" + element + "\n" + "\t</config-value>\n\n");
  }
  return inMainFile ? files.WriteMain(text) : files.WriteLocal(text);
}

bool WriteValueToFile(const std::string& name, const TypedValue& value) {
  if (name.empty() || !IsWritableName(name)) return false;
  DataStore* store = GetDataStore();
  std::string specText;
  bool global = false;
  DataStore::SpecPtr spec;
  if (store == nullptr || !store->GetInfo(name, specText, global, spec)) return false;
  CofraxFiles& files = GetCofraxFiles();
  // Held over reading, changing and writing the whole file, or two writers could each start from
  // the same text and one change would be lost. The revision key is left out below because raising
  // the count comes back here with that key and would go on without end.
  CriticalSectionLock hold(files.Lock(), true);
  const bool written = RewriteConfigValue(name, *spec, global, value);
  // The count goes up only for a main-file value that reached the file.
  if (written && global && name != kRevisionCountKey) (void)RaiseRevisionCount();
  return written;
}

bool RaiseRevisionCount() {
  CofraxFiles& files = GetCofraxFiles();
  CriticalSectionLock hold(files.Lock(), true);
  // While writing is deferred the raise is only noted, so many changes in that time cost a single
  // raise, made by FlushRevision.
  if (files.IsDeferred()) {
    files.MarkRevisionPending();
    return true;
  }
  std::int32_t count = 0;
  // Uses the read that starts no load, since this can run in the middle of a persisted change. The
  // largest value is refused because count + 1 would overflow.
  if (!ReadIntLoaded(kRevisionCountKey, count) || count == INT32_MAX) {
    CofraxLog(kx_log::kSeverityWarning, 10000001, kCofraxWarningPrefix,
              "%sUnable to retrieve Cofrax Revision count");
    return false;
  }
  // Stored like any other persisted setting, for example 41 becomes 42 in both the store and the
  // file. If it fails, the value whose change led here stays written, as WriteValueToFile ignores
  // this result.
  if (!ChangeSettingLoaded(kRevisionCountKey, TypedValue(count + 1), true)) {
    CofraxLog(kx_log::kSeverityWarning, 10000000, kCofraxWarningPrefix,
              "%sUnable to update Cofrax Revision count");
    return false;
  }
  return true;
}

}  // namespace BriskoNS
