// Machine settings store: keys named by backslash paths holding typed values, kept in one ini file.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/inifile.h"

namespace kx_platform_ns {

namespace {

using kx_coreutils_ns::EqualsNoCaseAscii;
using kx_coreutils_ns::Inifile;
using kx_coreutils_ns::StartsWithNoCaseAscii;

constexpr const char* kDefaultRegistryFile = "/etc/norvale/registry.ini";
constexpr const char* kDwordTag = "dword:";
constexpr const char* kSzTag = "sz:";
constexpr const char* kExpandSzTag = "expand_sz:";

// A read-only file system counts as denied access, like missing permissions; other errors are I/O
// failures.
long ErrorFromErrno(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                             : ERROR_REGISTRY_IO_FAILED;
}

// Joins the non-empty components of base and sub with single backslashes.
std::string JoinPath(std::string_view base, std::string_view sub) {
  std::string path(base);
  std::size_t begin = 0;
  // Empty components are skipped, so leading, doubled and trailing backslashes vanish: base "A"
  // with sub "\B\\C\" gives "A\B\C". An empty sub returns base unchanged.
  while (begin <= sub.size()) {
    std::size_t end = sub.find('\\', begin);
    if (end == std::string_view::npos) end = sub.size();
    if (end > begin) {
      if (!path.empty()) path += '\\';
      path.append(sub.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return path;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Section headers end at blanks, tabs and brackets: those (and '%' itself) are written as %XX.
std::string SectionName(std::string_view path) {
  std::string name;
  for (char c : path) {
    // Escaping '%' too keeps different paths apart: "A B" becomes "A%20B", while a key really
    // named "A%20B" becomes "A%2520B". Backslashes stay as they are, because KeyExists looks for
    // them as key boundaries.
    if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == '%' || IsControl(c)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      name += hex;
    } else {
      name += c;
    }
  }
  return name;
}

// Value names are passed to the ini file unescaped, unlike section names, so a name with a blank
// at either end, a leading '#' or '[', a quote or a control character is refused. SetValue applies
// this check; reading and deleting do not.
bool ValidValueName(std::string_view name) {
  if (name.empty() || name.front() == '#' || name.front() == '[' || name.front() == ' ' ||
      name.front() == '\t' || name.back() == ' ' || name.back() == '\t') {
    return false;
  }
  for (char c : name) {
    if (c == '"' || IsControl(c)) return false;
  }
  return true;
}

// Keeps a value on one line, whatever it contains, in the form that Unquote reverses: a line feed
// becomes the two characters \n. A zero byte would come out as \x00, which Unquote refuses, so
// SetValue and SetString keep zero bytes from getting here.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(c)) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a stored string: quoted with escapes, or (written by hand) taken as it stands.
std::optional<std::string> Unquote(std::string_view text) {
  // In unquoted text a backslash is an ordinary character, so a path written by hand needs no
  // doubling.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The escaped character must come before the closing quote. In "abc\" the backslash would take
    // the closing quote itself, so the text is refused.
    if (++i + 1 >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // Both hex digits must lie before the closing quote. For "\x41" the size is 6 and i is 2,
        // so 5 < 6 passes and the result is 'A'.
        if (i + 3 >= text.size()) return std::nullopt;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Moves to the second digit; the loop's own step then passes it.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// A decoded value. `type` tells which member counts: `dword` for REG_DWORD, `text` for both string
// types.
struct RegKey::Stored {
  std::uint32_t type = REG_NONE;
  std::uint32_t dword = 0;
  std::string text;
};

namespace {

using StoredValue = RegKey::Stored;

// Splits a stored value into its type tag and its content. The tag's case does not matter, but a
// value without a known tag has no type and is refused, which Read reports as invalid data.
std::optional<StoredValue> Decode(std::string_view stored) {
  StoredValue value;
  if (StartsWithNoCaseAscii(stored, kDwordTag)) {
    const std::string digits(stored.substr(std::strlen(kDwordTag)));
    // strtoull would skip leading white space and stop at a NUL: both are refused here.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+' ||
        std::isspace(static_cast<unsigned char>(digits[0])) ||
        digits.find('\0') != std::string::npos)
      return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "dword:16" is 16, "dword:0x10" is also 16, and
    // "dword:010" is octal 8.
    const unsigned long long number = std::strtoull(digits.c_str(), &end, 0);
    // The wider type makes values above 32 bits visible, so 0x100000000 is refused, not cut to 0.
    // Trailing characters, as in "12abc", are refused through `end`.
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return std::nullopt;
    value.type = REG_DWORD;
    value.dword = static_cast<std::uint32_t>(number);
    return value;
  }
  std::size_t tag = 0;
  if (StartsWithNoCaseAscii(stored, kExpandSzTag)) {
    value.type = REG_EXPAND_SZ;
    tag = std::strlen(kExpandSzTag);
  } else if (StartsWithNoCaseAscii(stored, kSzTag)) {
    value.type = REG_SZ;
    tag = std::strlen(kSzTag);
  } else {
    return std::nullopt;
  }
  std::optional<std::string> text = Unquote(stored.substr(tag));
  // A string ends at its first zero byte for every reader: one within it is refused, as its
  // escape is.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  value.text = std::move(*text);
  return value;
}

// The counterpart of Decode. A number is written as 0x and eight digits, so 10 gives
// "dword:0x0000000a"; without the 0x its leading zeros would make Decode read it as octal. Every
// type other than the two tested would get the plain string tag, so SetValue rejects other types
// beforehand.
std::string Encode(std::uint32_t type, std::uint32_t dword, std::string_view text) {
  if (type == REG_DWORD) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s0x%08x", kDwordTag, dword);
    return buffer;
  }
  return (type == REG_EXPAND_SZ ? kExpandSzTag : kSzTag) + Quote(text);
}

Inifile MakeFile(const std::string& path) { return Inifile(path, "="); }

// Atomic, so that the log function can be changed while other threads report.
std::atomic<RegistryLog> g_log{nullptr};

void Report(const std::string& text) {
  // Loaded once: a change to null between the test and the call cannot affect this report.
  if (const RegistryLog log = g_log.load()) {
    log(text);
  } else {
    ::syslog(LOG_ERR, "%s", text.c_str());
  }
}

void ReportNotRewritable(const std::string& path, const char* reason) {
  Report("Settings file " + path + " does not read back as it was written (" + reason +
         "); not rewritten");
}

// A line "=text" has no name; the ini-file class writes it back as "text", which would then read
// as a value of that name.
bool HasNamelessValue(const Inifile& file) {
  for (const Inifile::Section& section : file.Sections())
    for (const Inifile::Line& line : section.m_lines)
      if (line.m_kind == Inifile::kKeyValue && line.m_key.empty() && !line.m_value.empty())
        return true;
  return false;
}

// Reads the current file; a missing file is an empty store. A FIFO or a file larger than
// Inifile::kMaxFileBytes in its place is refused unread.
long LoadFile(Inifile& file) {
  const int loaded = file.Load();
  if (loaded == 0) return ERROR_SUCCESS;
  if (loaded == Inifile::kRefused) {
    Report("Refused settings file " + file.FileName() + ": " +
           kx_platform_ns::RegularFileReadText(file.LastRead()));
    return ERROR_ACCESS_DENIED;
  }
  struct stat st {};
  // Load failed, so the reason is sought here: only a path that does not exist counts as an empty
  // store. Any other failure is an error, or ChangeFile would go on to replace settings it could
  // not read.
  if (::stat(file.FileName().c_str(), &st) != 0 && errno == ENOENT) return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

// A key exists when it has a section of its own or when a deeper key has one: the section "A\B\C"
// also makes "A\B" and "A" exist. The empty path is the root, which needs no section. Case is
// ignored for ASCII letters.
bool KeyExists(const Inifile& file, const std::string& path) {
  if (path.empty()) return true;
  const std::string name = SectionName(path);
  for (const Inifile::Section& section : file.Sections()) {
    if (EqualsNoCaseAscii(section.m_name, name)) return true;
    // The backslash right after the prefix marks a real subkey; without this test "A\Bx" would
    // make "A\B" exist.
    if (section.m_name.size() > name.size() && section.m_name[name.size()] == '\\' &&
        StartsWithNoCaseAscii(section.m_name, name)) {
      return true;
    }
  }
  return false;
}

// One change of the file under the writers' lock: lock, re-read, change, replace.
template <typename Change>
long ChangeFile(Change change) {
  const std::string path = RegistryFilePath();
  // A failure here is left to the open below, which then fails and supplies the error code.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // The lock is taken on a file beside the settings file, so it works before any settings exist.
  // Open and Read do not take it; it orders writers among themselves.
  const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (lock < 0) return ErrorFromErrno(errno);
  int locked;
  while ((locked = ::flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
  }
  long result = locked == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
  if (result == ERROR_SUCCESS) {
    // Loaded only once the lock is held. A copy read earlier could miss another writer's change,
    // and saving it would undo that change.
    Inifile file = MakeFile(path);
    result = LoadFile(file);
    if (result == ERROR_SUCCESS && HasNamelessValue(file)) {
      ReportNotRewritable(path, "a line without a value name");
      result = ERROR_INVALID_DATA;
    }
    // An error from `change` skips the save, so deleting a value that is not there leaves the file
    // untouched.
    if (result == ERROR_SUCCESS) result = change(file);
    if (result == ERROR_SUCCESS) {
      const int saved = file.Save();
      if (saved == Inifile::kNotRewritable) {
        ReportNotRewritable(path, "lines ending in CR alone");
        result = ERROR_INVALID_DATA;
      } else if (saved != 0) {
        result = ErrorFromErrno(errno);
      }
    }
  }
  ::close(lock);  // releases the lock
  return result;
}

}  // namespace

void SetRegistryLog(RegistryLog log) { g_log.store(log); }

std::string RegistryFilePath() {
  // Read at each call, so a key follows the variable's current value; an empty variable counts as
  // unset.
  const char* path = std::getenv("KX_REGISTRY_FILE");
  return path != nullptr && *path != '\0' ? path : kDefaultRegistryFile;
}

const RegKey& RegKey::LocalMachine() {
  // The root has the empty path and all rights, and is the parent from which other keys are
  // opened. A function-local static is initialised once, even when several threads call first.
  static const RegKey root(std::string(), KEY_ALL_ACCESS, true);
  return root;
}

long RegKey::OpenOrCreate(const RegKey& parent, std::string_view subKey, std::uint32_t access,
                          bool create) {
  // The shared path of Open and Create. The members are set only after every step has succeeded,
  // so a failed call leaves this key as it was. The new path is built before m_path is replaced,
  // which lets a key be reopened relative to itself.
  if (!parent.m_open) return ERROR_INVALID_HANDLE;
  for (char c : subKey) {
    if (IsControl(c)) return ERROR_INVALID_PARAMETER;
  }
  std::string path = JoinPath(parent.m_path, subKey);
  long result;
  if (create) {
    // Only creation needs a right on the parent. The access asked for is stored with the key and
    // tested later by the calls that read or write values.
    if ((parent.m_access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    result = ChangeFile([&](Inifile& file) {
      // One section is enough for a deep path, since KeyExists infers the parents from it. An
      // existing key is opened without adding a second section.
      if (!KeyExists(file, path)) file.AddSection(SectionName(path));
      return ERROR_SUCCESS;
    });
  } else {
    Inifile file = MakeFile(RegistryFilePath());
    result = LoadFile(file);
    if (result == ERROR_SUCCESS && !KeyExists(file, path)) result = ERROR_FILE_NOT_FOUND;
  }
  if (result != ERROR_SUCCESS) return result;
  m_path = std::move(path);
  m_access = access;
  m_view = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  m_open = true;
  return ERROR_SUCCESS;
}

long RegKey::Open(const RegKey& parent, std::string_view subKey, std::uint32_t access) {
  return OpenOrCreate(parent, subKey, access, false);
}

long RegKey::Create(const RegKey& parent, std::string_view subKey, std::uint32_t access) {
  return OpenOrCreate(parent, subKey, access, true);
}

long RegKey::Close() {
  if (!m_open) return ERROR_INVALID_HANDLE;
  m_path.clear();
  m_access = 0;
  m_view = 0;
  m_open = false;
  return ERROR_SUCCESS;
}

// Loads the file anew at each call, so a change by another process is seen by the next query. An
// absent value gives ERROR_FILE_NOT_FOUND; one that is there but cannot be decoded gives
// ERROR_INVALID_DATA.
long RegKey::Read(std::string_view name, Stored* value) const {
  if (!m_open) return ERROR_INVALID_HANDLE;
  if ((m_access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Inifile file = MakeFile(RegistryFilePath());
  if (const long result = LoadFile(file); result != ERROR_SUCCESS) return result;
  const std::optional<std::string> stored = file.GetValue(SectionName(m_path), name);
  if (!stored) return ERROR_FILE_NOT_FOUND;
  std::optional<Stored> decoded = Decode(*stored);
  if (!decoded) return ERROR_INVALID_DATA;
  *value = std::move(*decoded);
  return ERROR_SUCCESS;
}

long RegKey::QueryValue(std::string_view name, std::uint32_t* type, void* data,
                        std::uint32_t* size) const {
  // A caller may pass null data to learn the size first. With a buffer, `size` carries its
  // capacity in and the bytes needed out.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  Stored value;
  if (const long result = Read(name, &value); result != ERROR_SUCCESS) return result;
  std::string bytes;
  if (value.type == REG_DWORD) {
    // Lowest byte first, whatever the machine's byte order: 0x12345678 becomes 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
      bytes += static_cast<char>((value.dword >> shift) & 0xff);
  } else {
    bytes = value.text;
    // The terminator counts towards the size, so "abc" needs 4 bytes.
    bytes += '\0';
  }
  if (type != nullptr) *type = value.type;
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  if (data != nullptr) {
    // Nothing is copied in part. The type and the needed size are already reported, so the caller
    // can retry with a larger buffer.
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

long RegKey::QueryDword(std::string_view name, std::uint32_t* value, std::uint32_t* type) const {
  Stored stored;
  if (const long result = Read(name, &stored); result != ERROR_SUCCESS) return result;
  // Set before the type check, so that on ERROR_INVALID_DATA the caller learns which type is
  // stored; `value` is then left alone.
  if (type != nullptr) *type = stored.type;
  if (stored.type != REG_DWORD) return ERROR_INVALID_DATA;
  *value = stored.dword;
  return ERROR_SUCCESS;
}

long RegKey::QueryString(std::string_view name, std::string* value, std::uint32_t* type) const {
  Stored stored;
  if (const long result = Read(name, &stored); result != ERROR_SUCCESS) return result;
  if (type != nullptr) *type = stored.type;
  if (stored.type != REG_SZ && stored.type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  *value = std::move(stored.text);
  return ERROR_SUCCESS;
}

long RegKey::SetValue(std::string_view name, std::uint32_t type, const void* data,
                      std::uint32_t size) {
  if (!m_open) return ERROR_INVALID_HANDLE;
  if ((m_access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Arguments are checked and the value encoded before ChangeFile, so a bad call neither takes the
  // lock nor rewrites the file.
  if (!ValidValueName(name) || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  std::string stored;
  if (type == REG_DWORD) {
    if (size != 4) return ERROR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The top byte is widened to unsigned first: shifted as an int, a byte from 0x80 up would
    // reach the sign bit.
    const std::uint32_t dword =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    stored = Encode(REG_DWORD, dword, {});
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    const char* text = static_cast<const char*>(data);
    // The text ends at its first zero byte or at `size`, so it may come with or without a
    // terminator: "abc" with size 3 or 4 stores the same value. Size 0 stores an empty string and
    // does not touch `data`, which may be null.
    stored = Encode(type, 0, std::string_view(text, size != 0 ? strnlen(text, size) : 0));
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string section = SectionName(m_path);
  return ChangeFile([&](Inifile& file) {
    file.SetValue(section, name, stored);
    return ERROR_SUCCESS;
  });
}

long RegKey::SetDword(std::string_view name, std::uint32_t value) {
  // The lowest byte goes first, the order in which SetValue puts the number together again.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return SetValue(name, REG_DWORD, bytes, sizeof bytes);
}

long RegKey::SetString(std::string_view name, std::string_view text, std::uint32_t type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  // SetValue would silently cut the text at a zero byte, so such text is refused here.
  if (text.find('\0') != std::string_view::npos) return ERROR_INVALID_PARAMETER;
  return SetValue(name, type, text.data(), static_cast<std::uint32_t>(text.size()));
}

long RegKey::DeleteValue(std::string_view name) {
  if (!m_open) return ERROR_INVALID_HANDLE;
  if ((m_access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string section = SectionName(m_path);
  return ChangeFile([&](Inifile& file) {
    // Returning the error from inside the change tells ChangeFile not to save.
    return file.RemoveValue(section, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

}  // namespace kx_platform_ns
