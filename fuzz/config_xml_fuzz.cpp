// Fuzz target of the XML helper: any bytes either parse into a tree or raise XMLHelp::Ex.
// The first byte picks the validation scheme and the parse; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/xerces_c_impl.h"
#include "config/xml_help.h"

using namespace kx_xmlhelp_ns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static XercesCImpl impl;
  if (size == 0) return 0;
  const int scheme = data[0] % 3;
  const bool named = (data[0] / 3) % 2 == 1;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  impl.LoadStream(in);
  try {
    ElementTree tree;
    if (named) {
      impl.ParseNamed(tree, "item", scheme);
    } else {
      impl.Parse(tree, scheme);
    }
    std::size_t total = 0;
    for (ElementWalker w(tree), end; !(w == end); ++w) {
      total += w->Name().size() + w->Text().size() + w->GetAttribute("dn").size();
      for (const auto& [name, value] : w->Attributes()) total += name.size() + value.size();
    }
    if (total == static_cast<std::size_t>(-1)) std::abort();  // keeps the walk
  } catch (const XMLHelp::Ex&) {
  }
  return 0;
}
