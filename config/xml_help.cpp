#include "config/xml_help.h"

#include <mutex>
#include <new>

#include "config/xerces_c_impl.h"

namespace kx_xmlhelp_ns {
namespace {

std::mutex g_grammarDirLock;
std::string g_grammarDir;

const std::map<std::string, std::string>& EmptyAttributes() {
  static const std::map<std::string, std::string> empty;
  return empty;
}

}  // namespace

Element::Element(const Element& other)
    : name_(other.name_),
      text_(other.text_),
      attributes_(other.attributes_
                      ? std::make_unique<std::map<std::string, std::string>>(*other.attributes_)
                      : nullptr) {}

Element& Element::operator=(const Element& other) {
  if (this != &other) {
    Element copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::string Element::GetAttribute(const std::string& name) const {
  if (!attributes_) return std::string();
  auto it = attributes_->find(name);
  return it != attributes_->end() ? it->second : std::string();
}

std::string& Element::Attribute(const std::string& name) {
  if (!attributes_) attributes_ = std::make_unique<std::map<std::string, std::string>>();
  return (*attributes_)[name];
}

const std::map<std::string, std::string>& Element::Attributes() const {
  return attributes_ ? *attributes_ : EmptyAttributes();
}

ElementWalker& ElementWalker::operator++() {
  if (!current_) return *this;
  const auto& children = current_->Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    stack_.emplace_back(*it, depth_ + 1);
  }
  if (stack_.empty()) {
    current_.reset();
    depth_ = 0;
  } else {
    current_ = std::move(stack_.back().first);
    depth_ = stack_.back().second;
    stack_.pop_back();
  }
  return *this;
}

ElementWalker ElementWalker::operator++(int) {
  ElementWalker before = *this;
  ++*this;
  return before;
}

std::unique_ptr<XMLHelp> XMLHelp::Create(const std::string& /*implementationName*/) {
  // An implementation that cannot be allocated makes the constructor throw; a facade that
  // cannot be allocated gives null.
  std::unique_ptr<XMLHelpImpl> impl(new (std::nothrow) XercesCImpl());
  return std::unique_ptr<XMLHelp>(new (std::nothrow) XMLHelp(std::move(impl)));
}

XMLHelp::XMLHelp(std::unique_ptr<XMLHelpImpl> impl) : impl_(std::move(impl)) {
  if (!impl_) throw Ex("null ptr for XMLHelpImpl");
}

void XMLHelp::LoadFile(const std::string& path) {
  impl_->LoadFile(path);
  loaded_ = true;
}

ElementTree XMLHelp::Parse(int validationScheme) {
  if (!loaded_) throw Ex("document file wasn't located");
  ElementTree tree;
  impl_->Parse(tree, validationScheme);
  parsed_ = true;
  return tree;
}

void XMLHelp::SetGrammarDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> hold(g_grammarDirLock);
  g_grammarDir = directory;
}

std::string XMLHelp::GrammarDirectory() {
  std::lock_guard<std::mutex> hold(g_grammarDirLock);
  return g_grammarDir;
}

}  // namespace kx_xmlhelp_ns
