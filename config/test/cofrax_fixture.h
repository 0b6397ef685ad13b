// Test helpers for the configuration files: a temporary configuration directory found through
// the registry stand-in, builders of file texts, and capture of both loggers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/cofrax_files.h"
#include "core/log/logger.h"
#include "core/log/test/log_test_util.h"
#include "platform/registry.h"
#include "testsupport/temp_dir.h"

namespace cofrax_test {

namespace fs = std::filesystem;

using kx_test::ReadText;
using kx_test::WriteText;

// A configuration directory of this process holding the grammar; the registry stand-in's
// FileLocation points at it. Each test runs in its own process, where it is found once.
class CofraxDir {
 public:
  CofraxDir() {
    m_dir = m_root.Path() / "config dir";  // a blank in the path on purpose
    fs::create_directories(m_dir);
    fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", m_dir / "cofrax.dtd");
    const std::string registry = m_root.File("registry.ini");
    ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
    kx_platform_ns::RegKey key;
    EXPECT_EQ(key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                         kx_platform_ns::KEY_ALL_ACCESS),
              kx_platform_ns::ERROR_SUCCESS);
    EXPECT_EQ(key.SetString(BriskoNS::kFileLocationValue, m_dir.string()),
              kx_platform_ns::ERROR_SUCCESS);
  }
  // A test may leave the directory read-only: made writable again so that it can be removed.
  ~CofraxDir() {
    std::error_code ec;
    fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  CofraxDir(const CofraxDir&) = delete;
  CofraxDir& operator=(const CofraxDir&) = delete;

  const fs::path& Dir() const { return m_dir; }
  fs::path Main() const { return m_dir / BriskoNS::kMainFileName; }
  fs::path Local() const { return m_dir / BriskoNS::kLocalFileName; }
  void WriteMain(const std::string& text) const { WriteText(Main(), text); }
  void WriteLocal(const std::string& text) const { WriteText(Local(), text); }
  std::string ReadMain() const { return ReadText(Main()); }
  std::string ReadLocal() const { return ReadText(Local()); }

 private:
  kx_test::TempDir m_root;
  fs::path m_dir;
};

// One declaration in the files' form. scope: "global", "local" or "" (no scope element).
inline std::string Decl(const std::string& dn, const std::string& type, const std::string& scope,
                        const char* defaultValue = nullptr, const std::string& typeAttrs = "") {
  std::string s = "<value-type dn_spec=\"" + dn + "\"><description>about " + dn + "</description>";
  if (!scope.empty()) s += "<scope><" + scope + "-scope/></scope>";
  s += "<sources><source name=\"a\"/><source name=\"b\"/></sources>";
  s += "<type><" + type + "-type" + (typeAttrs.empty() ? "" : " " + typeAttrs) + "/></type>";
  if (defaultValue != nullptr)
    s += std::string("<default-value>") + defaultValue + "</default-value>";
  return s + "</value-type>\n";
}

inline std::string Value(const std::string& dn, const std::string& text) {
  return "    <config-value dn=\"" + dn + "\">\n      <value>" + text +
         "</value>\n    </config-value>\n";
}

// The revision count is always declared (global, default 0) and set to 1.
inline std::string MainText(const std::string& declarations, const std::string& values,
                            const std::string& enums = "", const std::string& relationships = "") {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE brisko-config SYSTEM \"cofrax.dtd\">\n"
         "<brisko-config>\n  <config-schema>\n    <value-types>\n" +
         Decl(BriskoNS::kRevisionCountKey, "int", "global", "0") + declarations +
         "    </value-types>\n    <enum-types>" + enums + "</enum-types>\n" +
         "    <enum-relationships>" + relationships + "</enum-relationships>\n" +
         "  </config-schema>\n  <config-values>\n" + Value(BriskoNS::kRevisionCountKey, "1") +
         values + "  </config-values>\n</brisko-config>\n";
}

inline std::string LocalText(const std::string& values) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
         "<config-values>\n" +
         values + "</config-values>\n";
}

// Captures the lines of the default logger and the main log.
class LogCapture {
 public:
  LogCapture() {
    kx_log::GetDefaultLogger().Start(m_default, "TEST", "ENV");
    kx_log::GetMainLog().Start(m_main, "TEST", "ENV");
  }
  std::vector<std::string> DefaultLines() { return Lines(kx_log::GetDefaultLogger(), *m_default); }
  std::vector<std::string> MainLines() { return Lines(kx_log::GetMainLog(), *m_main); }

  // Lines carrying the message identifier.
  static std::vector<std::string> WithId(const std::vector<std::string>& lines, unsigned id) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(" | " + std::to_string(id) + " | ") != std::string::npos) {
        out.push_back(kx_log_test::TextOf(l));
      }
    }
    return out;
  }

 private:
  static std::vector<std::string> Lines(kx_log::Logger& logger, kx_log_test::CaptureStream& s) {
    logger.Flush(true);
    return s.Lines();
  }
  std::shared_ptr<kx_log_test::CaptureStream> m_default =
      std::make_shared<kx_log_test::CaptureStream>();
  std::shared_ptr<kx_log_test::CaptureStream> m_main =
      std::make_shared<kx_log_test::CaptureStream>();
};

}  // namespace cofrax_test
