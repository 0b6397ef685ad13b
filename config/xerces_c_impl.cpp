// Xerces-C implementation of the XML helper.
#include "config/xerces_c_impl.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

#include "config/regular_file.h"
#include "core/sys/critical_section_lock.h"

namespace kx_xmlhelp_ns {
namespace {

namespace fs = std::filesystem;
using namespace xercesc;

// Turns one XML document into an ElementTree by way of a Xerces-C DOM. LoadFile or LoadStream
// records the source, and a later Parse or ParseNamed enters RunParse, which reads the bytes under
// the process-wide lock, sets up a parser and passes the finished DOM to a callback. BuildTree
// copies the wanted part out of that DOM, because the DOM goes away with the parser when RunParse
// ends. External entities go through LocalEntityResolver, and the parser's memory is drawn from a
// bounded manager that lives for one parse. Parser reports, DOM exceptions and memory failures
// reach the caller as XMLHelp::Ex.
std::string ToUtf8(const XMLCh* text) {
  if (text == nullptr || *text == 0) return std::string();
  TranscodeToStr utf8(text, "UTF-8");
  // Copied with its length, since the transcoder owns the buffer and frees it on return.
  return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

std::basic_string<XMLCh> FromUtf8(const std::string& text) {
  TranscodeFromStr wide(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "UTF-8");
  return std::basic_string<XMLCh>(wide.str(), wide.length());
}

std::atomic<int> g_platformState{0};  // 0 not started, 1 in progress, 2 done

// One thread moves the state from 0 to 1 and initialises while the others yield until it is 2. If
// initialisation throws, the state goes back to 0, so a waiting or later caller tries again
// instead of spinning on 1.
void InitialisePlatformOnce() {
  for (;;) {
    int state = g_platformState.load(std::memory_order_acquire);
    if (state == 2) return;
    if (state == 0 && g_platformState.compare_exchange_strong(state, 1)) {
      try {
        XMLPlatformUtils::Initialize("en_US");
      } catch (...) {
        g_platformState.store(0, std::memory_order_release);
        throw;
      }
      g_platformState.store(2, std::memory_order_release);
      return;
    }
    std::this_thread::yield();
  }
}

// All parses of the process run one at a time.
kx_coreutils_ns::KXCriticalSection& ParseLock() {
  static kx_coreutils_ns::KXCriticalSection lock(3000);
  return lock;
}

[[noreturn]] void ThrowParseError(const char* kind, const SAXParseException& e) {
  std::string text = kind;
  text += " at file \"";
  text += ToUtf8(e.getSystemId());
  text += "\", line ";
  text += std::to_string(e.getLineNumber());
  text += ", column ";
  text += std::to_string(e.getColumnNumber());
  text += "\n   Message: ";
  text += ToUtf8(e.getMessage());
  throw XMLHelp::Ex(text);
}

// A system identifier as a local path: plain paths and file:/// URLs only.
bool LocalPathOf(const std::string& id, fs::path& out) {
  std::string rest = id;
  if (rest.rfind("file://", 0) == 0) {
    rest.erase(0, 7);
    if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/') return false;  // a remote host
  } else {
    // Any other URL scheme ("http:", "ftp:", ...) is not a local file.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash))
      return false;
  }
  if (rest.find('%') != std::string::npos) return false;  // no escaped forms
  out = fs::path(rest);
  return true;
}

// Compares whole path components, not string prefixes. For the directory /c/conf, the file
// /c/conf/sub/a.dtd gives sub/a.dtd and is inside; /c/config/a.dtd gives ../config/a.dtd and is
// not. The comparison is purely lexical, so both paths must already be canonical.
bool IsInside(const fs::path& dir, const fs::path& file) {
  const fs::path rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

// Opens only files of the trusted directory, refusing every other external entity or grammar.
class LocalEntityResolver : public XMLEntityResolver {
 public:
  explicit LocalEntityResolver(fs::path trustedDir) : m_trustedDir(std::move(trustedDir)) {}

  // Either returns a source holding the file's bytes or throws; it does not return null. An empty
  // trusted directory refuses every entity.
  InputSource* resolveEntity(XMLResourceIdentifier* id) override {
    const std::string systemId = ToUtf8(id->getSystemId());
    fs::path file;
    std::error_code ec;
    if (m_trustedDir.empty() || !LocalPathOf(systemId, file)) Refuse(systemId);
    if (file.is_relative()) {
      fs::path base;
      const std::string baseUri = ToUtf8(id->getBaseURI());
      if (!baseUri.empty() && LocalPathOf(baseUri, base) && base.is_absolute()) {
        // A relative identifier is taken from the file that mentions it: b.dtd named in
        // /c/conf/a.xml becomes /c/conf/b.dtd. Without a usable absolute base it is taken from the
        // trusted directory.
        file = base.parent_path() / file;
      } else {
        file = m_trustedDir / file;
      }
    }
    // Resolves symbolic links and dot-dot parts before the containment test, which would otherwise
    // judge the path as spelled and not the file it leads to.
    file = fs::weakly_canonical(file, ec);
    if (ec || !IsInside(m_trustedDir, file)) Refuse(systemId);
    std::string bytes;
    if (ReadRegularFile(file.string(), &bytes) != RegularFileStatus::kRead) Refuse(systemId);
    auto* copy = new XMLByte[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    const auto wide = FromUtf8(file.string());
    // The last argument gives the byte array to the source, which releases it with delete[]. The
    // parser in turn owns the returned source. The file path becomes its system identifier, so
    // nested relative entities resolve from there.
    return new MemBufInputSource(copy, bytes.size(), wide.c_str(), true);
  }

 private:
  [[noreturn]] static void Refuse(const std::string& systemId) {
    throw XMLHelp::Ex("external entity refused: \"" + systemId + "\"");
  }

  fs::path m_trustedDir;
};

// The configured grammar directory wins; otherwise the document's own directory is used. An empty
// result, as for a stream or a path that cannot be resolved, makes the resolver refuse everything.
fs::path TrustedDirectory(const std::string& documentPath) {
  std::string dir = XMLHelp::GrammarDirectory();
  std::error_code ec;
  if (dir.empty()) {
    if (documentPath.empty() || documentPath == "-") return {};
    dir = fs::absolute(fs::path(documentPath), ec).parent_path().string();
    if (ec) return {};
  }
  fs::path canonical = fs::weakly_canonical(fs::path(dir), ec);
  return ec ? fs::path() : canonical;
}

// Gives one parse its memory up to a bound, so that a document whose entities expand to more
// than any configuration needs is refused instead of exhausting the process. Used by one parse
// at a time (under the parse lock).
class BoundedMemoryManager : public MemoryManager {
 public:
  explicit BoundedMemoryManager(std::size_t limit) : m_limit(limit) {}

  // Exceptions take their memory from the global manager, so reporting a failure does not depend
  // on what is left of this parse's bound.
  MemoryManager* getExceptionMemoryManager() override { return XMLPlatformUtils::fgMemoryManager; }

  void* allocate(XMLSize_t size) override {
    // Written as a subtraction so that a huge size cannot wrap round. m_used never passes m_limit,
    // so the difference is not negative: with a limit of 100 and 90 used, 10 passes and 11 throws.
    // Headers are not counted.
    if (size > m_limit - m_used) {
      m_exceeded = true;
      throw OutOfMemoryException();
    }
    // malloc rather than operator new: running out here is the parse's failure, not the
    // process's.
    void* block = std::malloc(size + kHeader);
    // Leaves m_exceeded false, which lets RunParse tell a system shortage from a document that
    // went over the bound.
    if (block == nullptr) throw OutOfMemoryException();
    *static_cast<std::size_t*>(block) = size;
    m_used += size;
    return static_cast<char*>(block) + kHeader;
  }

  void deallocate(void* p) override {
    if (p == nullptr) return;
    // Steps back to the header in which allocate stored the size, so only pointers from this
    // manager's allocate may come here.
    void* block = static_cast<char*>(p) - kHeader;
    m_used -= *static_cast<std::size_t*>(block);
    std::free(block);
  }

  bool Exceeded() const { return m_exceeded; }

 private:
  // Keeps the blocks as aligned as malloc's own.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  const std::size_t m_limit;
  std::size_t m_used = 0;
  bool m_exceeded = false;
};

// Refuses elements nested deeper than any configuration: the parser's cost grows with the
// square of the depth.
class DepthBoundedParser : public XercesDOMParser {
 public:
  DepthBoundedParser(MemoryManager* manager, std::string systemId)
      : XercesDOMParser(nullptr, manager), m_systemId(std::move(systemId)) {}

  void startElement(const XMLElementDecl& decl, const unsigned int urlId, const XMLCh* const prefix,
                    const RefVectorOf<XMLAttr>& attributes, const XMLSize_t attributeCount,
                    const bool isEmpty, const bool isRoot) override {
    if (m_depth >= XMLHelp::kMaxElementDepth) {
      throw XMLHelp::Ex("XML Error at file \"" + m_systemId + "\"\n   Message: elements nested " +
                        "deeper than " + std::to_string(XMLHelp::kMaxElementDepth) + " levels");
    }
    XercesDOMParser::startElement(decl, urlId, prefix, attributes, attributeCount, isEmpty, isRoot);
    if (!isEmpty) ++m_depth;
  }

  void endElement(const XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                  const XMLCh* const prefix) override {
    --m_depth;
    XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
  }

 private:
  std::string m_systemId;
  int m_depth = 0;
};

// Returns null for a null or non-element node. ParseNamed relies on this when no element matches.
ElementTree BuildTree(const DOMNode* root) {
  if (root == nullptr || root->getNodeType() != DOMNode::ELEMENT_NODE) return nullptr;
  auto make = [](const DOMNode* node) {
    auto tree = std::make_shared<ElementNode>(Element(ToUtf8(node->getNodeName())));
    Element& e = tree->Data();
    const DOMNode* first = node->getFirstChild();
    // Only a leading text node becomes the element's text: for <a>x<b/>y</a> the text is x and y
    // is dropped. An element that starts with a child element or a comment has empty text.
    if (first != nullptr && first->getNodeType() == DOMNode::TEXT_NODE &&
        !static_cast<const DOMText*>(first)->isIgnorableWhitespace()) {
      e.SetText(ToUtf8(first->getNodeValue()));
    }
    if (const DOMNamedNodeMap* attrs = node->getAttributes()) {
      for (XMLSize_t i = 0; i < attrs->getLength(); ++i) {
        const DOMNode* a = attrs->item(i);
        e.Attribute(ToUtf8(a->getNodeName())) = ToUtf8(a->getNodeValue());
      }
    }
    return tree;
  };
  // Iterative, so that deeply nested documents cannot exhaust the stack.
  ElementTree top = make(root);
  std::vector<std::pair<const DOMNode*, ElementNode*>> pending{{root, top.get()}};
  while (!pending.empty()) {
    // Copied out by value, because pop_back destroys the entry.
    auto [node, parent] = pending.back();
    pending.pop_back();
    std::vector<std::pair<const DOMNode*, ElementNode*>> next;
    for (const DOMNode* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
      if (c->getNodeType() != DOMNode::ELEMENT_NODE) continue;
      ElementTree child = make(c);
      // The raw pointer is taken before the move below empties child. The node itself stays at the
      // same address, owned by the tree. Siblings are added in one pass over their parent, so
      // document order holds whatever order the pending nodes are taken in.
      next.emplace_back(c, child.get());
      parent->AddChild(std::move(child));
    }
    pending.insert(pending.end(), next.begin(), next.end());
  }
  return top;
}

}  // namespace

void ErrorHandler::warning(const SAXParseException& e) { ThrowParseError("XML Warning", e); }
void ErrorHandler::error(const SAXParseException& e) { ThrowParseError("XML Error", e); }
void ErrorHandler::fatalError(const SAXParseException& e) { ThrowParseError("XML Fatal Error", e); }

XercesCImpl::XercesCImpl() { InitialisePlatformOnce(); }

void XercesCImpl::LoadFile(const std::string& path) {
  // Only the status is used here, and RunParse reads the file again, so a parse sees the content
  // of that later moment. A throw leaves the previously loaded source in place.
  switch (ReadRegularFile(path, nullptr)) {
    case RegularFileStatus::kRead:
      break;
    case RegularFileStatus::kNotRegular:
      throw XMLHelp::Ex("not a regular file " + path);
    case RegularFileStatus::kTooLarge:
      throw XMLHelp::Ex("larger than a configuration file may be " + path);
    default:
      throw XMLHelp::Ex("cannot open file " + path);
  }
  m_path = path;
  m_stream = nullptr;
}

void XercesCImpl::LoadStream(std::istream& stream) {
  // Only the buffer pointer is kept, so the stream's buffer must outlive the parse. Parsing reads
  // it to the end, and a second parse does not rewind it.
  m_stream = stream.rdbuf();
  m_path.clear();  // a stream has no file: its system identifier is empty
}

template <typename Build>
void XercesCImpl::RunParse(int validationScheme, Build&& build) {
  kx_coreutils_ns::CriticalSectionLock hold(ParseLock(), true);
  // The document is read whole first: a file is opened only when it is a regular file, and
  // without blocking.
  std::string bytes;
  std::string systemId;
  if (m_stream != nullptr) {
    bytes.assign(std::istreambuf_iterator<char>(m_stream), std::istreambuf_iterator<char>());
  } else {
    if (ReadRegularFile(m_path, &bytes) != RegularFileStatus::kRead) {
      throw XMLHelp::Ex("cannot open file " + m_path);
    }
    std::error_code ec;
    // Made absolute so that relative entities can be resolved against the document's directory and
    // messages name the full path.
    systemId = fs::absolute(fs::path(m_path), ec).string();
    if (ec) systemId = m_path;
  }
  // Declared outside the try block so that it outlives the parser, which gives its blocks back on
  // destruction, and can still be asked in the handler whether the bound was hit.
  BoundedMemoryManager memory(XMLHelp::kParseMemoryLimit);
  try {
    DepthBoundedParser parser(&memory, systemId);
    // The numbers pass straight through: 0, 1 and 2 of ValidationScheme match Val_Never,
    // Val_Always and Val_Auto.
    parser.setValidationScheme(static_cast<XercesDOMParser::ValSchemes>(validationScheme));
    parser.setDoNamespaces(true);
    parser.setDoSchema(false);
    ErrorHandler errors;
    parser.setErrorHandler(&errors);
    LocalEntityResolver resolver(TrustedDirectory(m_path));
    parser.setXMLEntityResolver(&resolver);
    // Keeps Xerces-C from opening an entity by itself if the resolver supplies no source.
    parser.setDisableDefaultEntityResolution(true);
    SecurityManager security;
    security.setEntityExpansionLimit(XMLHelp::kEntityExpansionLimit);
    parser.setSecurityManager(&security);

    const auto wideId = FromUtf8(systemId);
    // Does not adopt the buffer, so bytes must stay alive and unchanged until parse returns.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                             wideId.c_str());
    parser.parse(source);
    if (parser.getErrorCount() != 0) throw XMLHelp::Ex("uncaught errors during parse");
    DOMDocument* doc = parser.getDocument();
    if (doc == nullptr) throw XMLHelp::Ex("uncaught errors during parse");
    // Runs while the parser still owns the document and the lock is held. The callback must copy
    // what it needs and keep no DOM pointers.
    build(doc);
  } catch (const DOMException& e) {
    throw XMLHelp::Ex("DOM Exception, code: " + std::to_string(e.code));
  } catch (const OutOfMemoryException&) {
    std::string text = "Out of memory at file \"" + systemId + "\"";
    if (memory.Exceeded()) {
      text +=
          ": the document needs more than " + std::to_string(XMLHelp::kParseMemoryLimit) + " bytes";
    }
    throw XMLHelp::Ex(text);
  }
}

void XercesCImpl::Parse(ElementTree& out, int validationScheme) {
  RunParse(validationScheme, [&out](DOMDocument* doc) {
    // Joins adjacent text nodes first, since BuildTree reads only the first one.
    doc->normalize();
    const DOMNode* root = doc->getFirstChild();
    // Comments, processing instructions and the document type may precede the root element.
    while (root != nullptr && root->getNodeType() != DOMNode::ELEMENT_NODE) {
      root = root->getNextSibling();
    }
    out = BuildTree(root);
  });
}

void XercesCImpl::ParseNamed(ElementTree& out, const std::string& elementName,
                             int validationScheme) {
  RunParse(validationScheme, [&](DOMDocument* doc) {
    const auto wanted = FromUtf8(elementName);
    DOMNodeIterator* it = doc->createNodeIterator(doc, DOMNodeFilter::SHOW_ELEMENT, nullptr, true);
    const DOMNode* found = nullptr;
    for (DOMNode* n = it->nextNode(); n != nullptr; n = it->nextNode()) {
      // Compares the qualified name, prefix included, so p:item is not found by asking for item.
      // The root element can match too.
      if (XMLString::equals(n->getNodeName(), wanted.c_str())) {
        found = n;
        break;
      }
    }
    // The iterator can go before the tree is built, because found belongs to the document.
    it->release();
    out = BuildTree(found);
  });
}

}  // namespace kx_xmlhelp_ns
