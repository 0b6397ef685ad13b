// XML helper: reads an XML document into a small tree of elements (name, text, attributes) so
// that callers never touch the XML parser. Parses run one at a time in the process; parser
// warnings and errors become XMLHelp::Ex with the file, line and column.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/rtree_node.h"

namespace kx_xmlhelp_ns {

class Element {
 public:
  Element() = default;
  explicit Element(std::string name) : m_name(std::move(name)) {}
  Element(const Element& other);
  Element& operator=(const Element& other);
  Element(Element&&) noexcept = default;
  Element& operator=(Element&&) noexcept = default;

  const std::string& Name() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }
  std::string Text() const { return m_text; }
  void SetText(std::string text) { m_text = std::move(text); }

  // Copy of the value, "" when absent.
  std::string GetAttribute(const std::string& name) const;
  // The value for writing, inserted empty when absent.
  std::string& Attribute(const std::string& name);
  // All attributes in name order (empty when none).
  const std::map<std::string, std::string>& Attributes() const;

 private:
  std::string m_name;
  std::string m_text;
  mutable std::unique_ptr<std::map<std::string, std::string>> m_attributes;
};

using ElementNode = kx_coreutils_ns::RTreeNode<Element>;
using ElementTree = std::shared_ptr<ElementNode>;

// Pre-order walk in document order; the root has depth 0.
class ElementWalker {
 public:
  ElementWalker() = default;  // the end
  explicit ElementWalker(const ElementTree& root) : m_current(root) {}
  // A walker over the subtree at another walker's current node.
  static ElementWalker Subtree(const ElementWalker& at) { return ElementWalker(at.m_current); }

  ElementWalker& operator++();
  ElementWalker operator++(int);
  bool operator==(const ElementWalker& other) const { return m_current == other.m_current; }

  const ElementTree& Node() const { return m_current; }
  Element& operator*() const { return m_current->Data(); }
  Element* operator->() const { return &m_current->Data(); }
  int Depth() const { return m_depth; }

 private:
  std::vector<std::pair<ElementTree, int>> m_stack;
  ElementTree m_current;
  int m_depth = 0;
};

// The first element, in document order from `begin`, whose name is `name` (or one of `names`);
// the end walker when there is none.
[[nodiscard]] ElementWalker FindFirstElement(ElementWalker begin, const std::string& name);
[[nodiscard]] ElementWalker FindFirstElement(ElementWalker begin,
                                             const std::vector<std::string>& names);

// Validation schemes of the parses.
enum ValidationScheme { kValidateNever = 0, kValidateAlways = 1, kValidateAuto = 2 };

class XMLHelpImpl {
 public:
  virtual void LoadFile(const std::string& path) = 0;
  virtual void LoadStream(std::istream& stream) = 0;
  virtual void Parse(ElementTree& out, int validationScheme) = 0;
  // The tree of the first element of that name in document order; null when there is none.
  virtual void ParseNamed(ElementTree& out, const std::string& elementName,
                          int validationScheme) = 0;
  virtual ~XMLHelpImpl() = default;
};

class XMLHelp {
 public:
  class Ex : public std::runtime_error {
   public:
    explicit Ex(const std::string& what) : std::runtime_error(what) {}
  };

  // A helper over the Xerces-C implementation; the name is not examined.
  static std::unique_ptr<XMLHelp> Create(const std::string& implementationName);

  explicit XMLHelp(std::unique_ptr<XMLHelpImpl> impl);
  XMLHelp(const XMLHelp&) = delete;
  XMLHelp& operator=(const XMLHelp&) = delete;

  void LoadFile(const std::string& path);
  [[nodiscard]] ElementTree Parse(int validationScheme);
  bool IsLoaded() const { return m_loaded; }
  bool IsParsed() const { return m_parsed; }

  // Directory whose files external entities and grammars may come from. Unset (empty), a
  // document loaded from a file may use files of its own directory and a document read from
  // a stream none. Everything outside, and anything not a local file, is refused.
  static void SetGrammarDirectory(const std::string& directory);
  static std::string GrammarDirectory();

  // Entity expansions allowed in one document; a document that needs more is refused.
  static constexpr std::size_t kEntityExpansionLimit = 10000;
  // Bytes one parse may hold, expanded entities included; a document that needs more is
  // refused. A configuration file takes a small fraction of it.
  static constexpr std::size_t kParseMemoryLimit = 64 * 1024 * 1024;
  // Deepest nesting of elements a document may have; a configuration needs fewer than ten.
  static constexpr int kMaxElementDepth = 256;

 private:
  std::unique_ptr<XMLHelpImpl> m_impl;
  bool m_loaded = false;
  bool m_parsed = false;
};

}  // namespace kx_xmlhelp_ns
