// Machine settings store: keys named by backslash paths (case-insensitive) holding typed values,
// kept in one ini file. The file's path comes from KX_REGISTRY_FILE, by default
// "/etc/norvale/registry.ini". Each key is a section named after its path below the local
// machine root (blanks, tabs, brackets and '%' written as %XX); each value is a line
// "name=dword:0x0000002a", "name=sz:\"text\"" or "name=expand_sz:\"text\"" (backslash escapes
// inside the quotes). Writers take an advisory lock, re-read the file, change it and replace it
// atomically, so concurrent writers lose nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx_platform_ns {

// Value types.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_DWORD = 4;

// Access rights of an open key.
constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr std::uint32_t KEY_READ = 0x20019;
constexpr std::uint32_t KEY_WRITE = 0x20006;
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Results.
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;      // no such key or value
constexpr long ERROR_ACCESS_DENIED = 5;       // key not opened for this, or file not accessible
constexpr long ERROR_INVALID_HANDLE = 6;      // key not open
constexpr long ERROR_INVALID_DATA = 13;       // value of another type, or malformed in the file
constexpr long ERROR_INVALID_PARAMETER = 87;  // name, type or size not acceptable
constexpr long ERROR_MORE_DATA = 234;         // caller's buffer too small
constexpr long ERROR_REGISTRY_IO_FAILED = 1016;

// The settings file in use.
std::string RegistryFilePath();

// Where the registry reports a settings file that it refuses to read or rewrite: the system log
// unless set (tests capture it); null restores the system log.
using RegistryLog = void (*)(const std::string& text);
void SetRegistryLog(RegistryLog log);

// An open key: its path and the rights it was opened with. Copies are independent keys.
class RegKey {
 public:
  struct Stored;  // a decoded value, defined with the file format

  RegKey() = default;

  // The local machine root: always open, all rights.
  static const RegKey& LocalMachine();

  // Opens parent's subkey; on success replaces the key held before and remembers the view bits
  // of access. Returns ERROR_FILE_NOT_FOUND when no such key exists; the object is then unchanged.
  [[nodiscard]] long Open(const RegKey& parent, std::string_view subKey, std::uint32_t access);
  // As Open, creating the key (and the keys above it) when missing.
  [[nodiscard]] long Create(const RegKey& parent, std::string_view subKey, std::uint32_t access);
  long Close();

  [[nodiscard]] bool IsOpen() const { return m_open; }
  const std::string& Path() const { return m_path; }
  [[nodiscard]] std::uint32_t View() const { return m_view; }

  // Type and bytes of a value (a DWORD as 4 little-endian bytes, a string with its terminating
  // zero). Without data only type and size are returned; a buffer smaller than the value gives
  // ERROR_MORE_DATA with the needed size.
  [[nodiscard]] long QueryValue(std::string_view name, std::uint32_t* type, void* data,
                                std::uint32_t* size) const;
  // A REG_DWORD value; another type gives ERROR_INVALID_DATA (type still reported).
  [[nodiscard]] long QueryDword(std::string_view name, std::uint32_t* value,
                                std::uint32_t* type = nullptr) const;
  // A REG_SZ or REG_EXPAND_SZ value, unexpanded; another type gives ERROR_INVALID_DATA.
  [[nodiscard]] long QueryString(std::string_view name, std::string* value,
                                 std::uint32_t* type = nullptr) const;

  // Stores a REG_DWORD (size 4) or string value (up to its first zero byte). Value names must be
  // non-empty, without quotes or control characters, without blanks at either end, and must not
  // begin with '#' or '['.
  [[nodiscard]] long SetValue(std::string_view name, std::uint32_t type, const void* data,
                              std::uint32_t size);
  [[nodiscard]] long SetDword(std::string_view name, std::uint32_t value);
  [[nodiscard]] long SetString(std::string_view name, std::string_view text,
                               std::uint32_t type = REG_SZ);
  [[nodiscard]] long DeleteValue(std::string_view name);

 private:
  RegKey(std::string path, std::uint32_t access, bool open)
      : m_path(std::move(path)), m_access(access), m_open(open) {}
  // The value as stored, after the checks every query makes.
  [[nodiscard]] long Read(std::string_view name, Stored* value) const;
  [[nodiscard]] long OpenOrCreate(const RegKey& parent, std::string_view subKey,
                                  std::uint32_t access, bool create);

  std::string m_path;  // below the root, components joined by single backslashes
  std::uint32_t m_access = 0;
  std::uint32_t m_view = 0;
  bool m_open = false;
};

}  // namespace kx_platform_ns
