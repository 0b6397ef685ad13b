// XML helper: reads an XML document into a small tree of elements (name, text, attributes) so that
// callers never touch the XML parser.
#include "config/xml_help.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "config/xerces_c_impl.h"

namespace kx_xmlhelp_ns {
namespace {

// Holds the parser-independent side of the XML helper: elements with their attributes, a pre-order
// walk over the tree, and the XMLHelp facade that passes work to an XMLHelpImpl. A caller creates
// the facade, loads a file and then parses; parsing before a successful load throws. The grammar
// directory is shared by the whole process and is guarded by this mutex.
std::mutex g_grammarDirLock;
std::string g_grammarDir;

const std::map<std::string, std::string>& EmptyAttributes() {
  static const std::map<std::string, std::string> empty;
  return empty;
}

}  // namespace

// Copies the attribute map itself, so the two elements share nothing. An element without a map
// yields a copy without one.
Element::Element(const Element& other)
    : m_name(other.m_name),
      m_text(other.m_text),
      m_attributes(other.m_attributes
                       ? std::make_unique<std::map<std::string, std::string>>(*other.m_attributes)
                       : nullptr) {}

Element& Element::operator=(const Element& other) {
  if (this != &other) {
    // The copy is complete before the target changes, so a failed allocation leaves the target as
    // it was.
    Element copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::string Element::GetAttribute(const std::string& name) const {
  if (!m_attributes) return std::string();
  auto it = m_attributes->find(name);
  return it != m_attributes->end() ? it->second : std::string();
}

std::string& Element::Attribute(const std::string& name) {
  // The map is made on the first write access, which keeps elements without attributes small.
  if (!m_attributes) m_attributes = std::make_unique<std::map<std::string, std::string>>();
  return (*m_attributes)[name];
}

const std::map<std::string, std::string>& Element::Attributes() const {
  return m_attributes ? *m_attributes : EmptyAttributes();
}

ElementWalker& ElementWalker::operator++() {
  if (!m_current) return *this;
  const auto& children = m_current->Children();
  // Pushed in reverse so that the first child is on top of the stack. For a root with children a
  // and b, a comes next, then a's descendants, then b.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    m_stack.emplace_back(*it, m_depth + 1);
  }
  if (m_stack.empty()) {
    // A null current node is what equals the default-constructed end walker; advancing again
    // changes nothing.
    m_current.reset();
    m_depth = 0;
  } else {
    m_current = std::move(m_stack.back().first);
    m_depth = m_stack.back().second;
    m_stack.pop_back();
  }
  return *this;
}

ElementWalker ElementWalker::operator++(int) {
  ElementWalker before = *this;
  ++*this;
  return before;
}

ElementWalker FindFirstElement(ElementWalker begin, const std::vector<std::string>& names) {
  const ElementWalker end;
  while (!(begin == end) && std::find(names.begin(), names.end(), begin->Name()) == names.end()) {
    ++begin;
  }
  return begin;
}

ElementWalker FindFirstElement(ElementWalker begin, const std::string& name) {
  return FindFirstElement(std::move(begin), std::vector<std::string>{name});
}

std::unique_ptr<XMLHelp> XMLHelp::Create(const std::string& /*implementationName*/) {
  // An implementation that cannot be allocated makes the constructor throw; a facade that
  // cannot be allocated gives null.
  std::unique_ptr<XMLHelpImpl> impl(new (std::nothrow) XercesCImpl());
  return std::unique_ptr<XMLHelp>(new (std::nothrow) XMLHelp(std::move(impl)));
}

XMLHelp::XMLHelp(std::unique_ptr<XMLHelpImpl> impl) : m_impl(std::move(impl)) {
  if (!m_impl) throw Ex("null ptr for XMLHelpImpl");
}

void XMLHelp::LoadFile(const std::string& path) {
  m_impl->LoadFile(path);
  // Reached only if the load did not throw. A failed later load leaves the flag set, and the
  // Xerces-C implementation then still has its earlier source.
  m_loaded = true;
}

ElementTree XMLHelp::Parse(int validationScheme) {
  if (!m_loaded) throw Ex("document file wasn't located");
  ElementTree tree;
  m_impl->Parse(tree, validationScheme);
  m_parsed = true;
  return tree;
}

void XMLHelp::SetGrammarDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> hold(g_grammarDirLock);
  g_grammarDir = directory;
}

std::string XMLHelp::GrammarDirectory() {
  // Returned by value, so the caller's string is unaffected by a later SetGrammarDirectory.
  std::lock_guard<std::mutex> hold(g_grammarDirLock);
  return g_grammarDir;
}

}  // namespace kx_xmlhelp_ns
