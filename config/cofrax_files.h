// The two configuration files: where they are found, reading setting values out of them, and
// writing one persisted value back (raising the revision count for the main file).
#pragma once

#include <string>
#include <vector>

#include "config/data_store.h"
#include "config/regular_file.h"
#include "config/typed_value.h"
#include "config/xml_help.h"
#include "core/sys/kx_critical_section.h"

namespace BriskoNS {

inline constexpr const char* kMainFileName = "cofrax.xml";
inline constexpr const char* kLocalFileName = "cofrax_local.xml";
inline constexpr const char* kRevisionCountKey = "Cofrax.Meta.RevisionCount";
inline constexpr const char* kCofraxRegistryKey = "Software\\Norvale\\Cofrax";
inline constexpr const char* kFileLocationValue = "FileLocation";

// Sets both paths once from "-cofraxpath" on the command line or the registry's FileLocation.
// A missing directory or main file is a CRITICAL ERROR that ends the process.
[[nodiscard]] bool LocateCofraxFiles();
// True when the paths are set, or LocateCofraxFiles would find the main file; logs nothing.
[[nodiscard]] bool CofraxFilesExist();
[[nodiscard]] bool BuildCofraxFilePaths(const std::string& directory);
[[nodiscard]] std::string CofraxMainPath();
[[nodiscard]] std::string CofraxLocalPath();

// The process's command line as one string: arguments joined by blanks, those holding a blank
// or tab put in double quotes.
[[nodiscard]] std::string JoinCommandLine(const std::vector<std::string>& arguments);
[[nodiscard]] std::string ProcessCommandLine();
// The directory after "-cofraxpath": up to the closing quote when quoted, else the first blank.
[[nodiscard]] bool DirectoryFromCommandLine(const std::string& commandLine, std::string& directory);

// A REG_SZ or REG_EXPAND_SZ value below the local machine root (expandable ones expanded).
[[nodiscard]] bool ReadRegistryString(const std::string& keyPath, const std::string& valueName,
                                      std::string& text);

// One attempt and up to 5 more, 333 ms apart, while the path cannot be opened; a path that is
// not a regular file is refused at once. Reads the file into `bytes` when not null.
kx_xmlhelp_ns::RegularFileStatus OpenWithRetry(const std::string& path, std::string* bytes);
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& text);
// Writes path + ".cfxtmp", flushes it to disk and renames it over path; false (target untouched)
// when any step fails.
[[nodiscard]] bool WriteFileReplacing(const std::string& path, const std::string& text);

// Process-wide file state: the paths, deferred writing and the in-memory copies while deferred.
// Its lock is held around every read-rewrite-write of a file.
class CofraxFiles {
 public:
  CofraxFiles();

  // While deferred the in-memory texts, else the files on disk.
  [[nodiscard]] bool ReadMain(std::string& text) { return Read(true, text); }
  [[nodiscard]] bool ReadLocal(std::string& text) { return Read(false, text); }
  [[nodiscard]] bool WriteMain(const std::string& text) { return Write(true, text); }
  [[nodiscard]] bool WriteLocal(const std::string& text) { return Write(false, text); }

  // Switching on reads both files into memory; switching off writes them back (unless
  // discard) and performs a pending revision raise.
  void SetDeferred(bool on, bool discard);
  [[nodiscard]] bool IsDeferred();
  void MarkRevisionPending();
  void WriteBoth();
  void FlushRevision();

  kx_coreutils_ns::KXCriticalSection& Lock() { return m_lock; }

 private:
  [[nodiscard]] bool Read(bool main, std::string& text);
  [[nodiscard]] bool Write(bool main, const std::string& text);

  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  bool m_revisionPending = false;
  bool m_deferred = false;
  std::string m_mainPath;
  std::string m_localPath;
  std::string m_mainText;
  std::string m_localText;
  bool m_mainHeld = false;  // the texts were read when writing was deferred
  bool m_localHeld = false;
};

CofraxFiles& GetCofraxFiles();

// Logs message 10000020 for a file that could not be loaded and keeps the file and the reason
// for LogUnloadedSettings; the caller holds the load lock.
void LogLoadFailure(const std::string& path, const std::string& reason);
// After a first load that failed: one line naming the file whose settings were not loaded and
// the reason on that line (the parser's position and message), so that the CRITICAL line of a
// setting that cannot be read next is traced to the file. Logs nothing when no file failed.
void LogUnloadedSettings();
// Loads and parses a file with validation; failures log message 10000020 and give false.
[[nodiscard]] bool LoadXmlDocument(kx_xmlhelp_ns::XMLHelp& helper, const std::string& path,
                                   kx_xmlhelp_ns::ElementTree& tree);
// Setting pairs after the values container at `walk`, up to `end`, collected at level 1.
[[nodiscard]] bool ReadConfigValues(kx_xmlhelp_ns::ElementWalker walk,
                                    const kx_xmlhelp_ns::ElementWalker& end,
                                    std::vector<LoadedValue>& values);
// The local file's values; a missing local file is no error.
[[nodiscard]] bool LoadLocalSettings(std::vector<LoadedValue>& values);

// Persists one value of a declared key into the file its scope selects.
[[nodiscard]] bool WriteValueToFile(const std::string& name, const TypedValue& value);
[[nodiscard]] bool RewriteConfigValue(const std::string& name, const TypeSpecBase& spec,
                                      bool inMainFile, const TypedValue& value);
[[nodiscard]] bool EscapeRegexChars(std::string& escaped, const std::string& name);
void MakeConfigValuePattern(std::string& pattern, const std::string& escapedName);
// The regular expression of any run of white space and XML comments, built once.
[[nodiscard]] const std::string& XmlSpacingPattern();
// Replaces &, <, >, " and ' by their entities.
[[nodiscard]] std::string EscapeXmlText(const std::string& text);
[[nodiscard]] bool RaiseRevisionCount();

}  // namespace BriskoNS
