// A process's version: the numbers, compile date and product that it shows in its start and stop
// banners, in status replies and at the head of every exception report.
#pragma once

#include <string>

namespace kx_coreutils_ns {

class Version {
 public:
  // Reads the version resource of the module (the running program when null). Programs on
  // this platform carry no version resource, so every field stays empty.
  explicit Version(const char* moduleFileName = nullptr);
  Version(const char* major, const char* minor, const char* release, const char* build,
          const char* compileDate, const char* product, const char* extraText = nullptr);
  virtual ~Version();

  virtual void LogStartup();
  virtual void LogShutdown();
  virtual char* GetDescription(char* buffer, int length);
  virtual char* GetShortVersion(char* buffer, int length);
  virtual void GetShortVersion(std::string& out);
  virtual char* GetVersion(char* buffer, int length);
  virtual std::string GetVersionString();
  virtual void GetVersion(std::string& out);
  virtual void GetFullVersionText(std::string& out);

  // The full text followed by the legal notice.
  void GetDescription(std::string& out);

 protected:
  std::string m_major;
  std::string m_minor;
  std::string m_release;
  std::string m_build;
  std::string m_compileDate;
  std::string m_product;
  std::string m_extraText;
  std::string m_legalNotice;
};

// The notice shown when the version resource holds none.
extern const char* const kBuiltInLegalNotice;

}  // namespace kx_coreutils_ns
