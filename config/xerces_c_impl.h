// Xerces-C implementation of the XML helper.
#pragma once

#include <streambuf>
#include <string>

#include <xercesc/sax/ErrorHandler.hpp>

#include "config/xml_help.h"

namespace kx_xmlhelp_ns {

// Turns every parser warning, error and fatal error into XMLHelp::Ex, which stops the parse.
class ErrorHandler : public xercesc::ErrorHandler {
 public:
  void warning(const xercesc::SAXParseException& e) override;
  void error(const xercesc::SAXParseException& e) override;
  void fatalError(const xercesc::SAXParseException& e) override;
  void resetErrors() override {}
};

class XercesCImpl : public XMLHelpImpl {
 public:
  XercesCImpl();  // initialises Xerces-C once per process

  void LoadFile(const std::string& path) override;
  void LoadStream(std::istream& stream) override;
  void Parse(ElementTree& out, int validationScheme) override;
  void ParseNamed(ElementTree& out, const std::string& elementName, int validationScheme) override;

 private:
  template <typename Build>
  void RunParse(int validationScheme, Build&& build);

  std::string m_path;
  std::streambuf* m_stream = nullptr;
};

}  // namespace kx_xmlhelp_ns
