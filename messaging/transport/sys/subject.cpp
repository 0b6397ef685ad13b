// Subjects: text forms, classification, ordering and hash.
#include "messaging/transport/sys/subject.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "messaging/transport/sys/hash.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/parse_int64.h"
#include "stream/stream_exceptions.h"

namespace kxm::message {
namespace {

constexpr char kInboxPrefix[] = "_INBOX.";
// sizeof counts the terminator, so one is taken off: the prefix is 7 characters, and parsing of an
// inbox text starts at offset 7.
constexpr size_t kInboxPrefixLength = sizeof kInboxPrefix - 1;

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

cSubject::Kind NamedKind(const char* name) {
  return StartsWith(name, "_IX.") || StartsWith(name, "_IB.") ? cSubject::kNamedInbox
                                                              : cSubject::kNamed;
}

// Folds each kind value outside the three listed into rank 0, the same rank as kNone, so a record
// holding an unexpected kind still has a defined place in the order.
int KindRank(int32_t kind) {
  return kind == cSubject::kInboxAddress || kind == cSubject::kNamed ||
                 kind == cSubject::kNamedInbox
             ? kind
             : 0;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Copies through memcpy because the bytes sit at arbitrary offsets inside a name, where a direct
// 32-bit load could be misaligned.
uint32_t ReadBigEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
uint16_t ReadBigEndian16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return ntohs(v);
}

}  // namespace

bool IsInboxText(const char* text) {
  return text &&
         (StartsWith(text, "_IX.") || StartsWith(text, "_IB.") || StartsWith(text, kInboxPrefix));
}

void cSubject::Init(const char* text, uint16_t service, uint8_t option) {
  // The length is checked before any field is written, which is what keeps the subject unchanged
  // when this throws. Inbox texts are exempt because they are parsed into two words and never
  // copied into m_name.
  if (text && !StartsWith(text, kInboxPrefix) && std::strlen(text) > kMaxNameLength)
    throw kx_stream_ns::QELmException(
        "subject text longer than 127 characters: " + std::string(text, 32) + "...");
  m_name[0] = 0;
  m_address = 0;
  m_inboxId = 0;
  m_option = option;
  m_service = service;
  m_wildcard = 0;
  SetFromText(text);
  // Only a plain name can be a wildcard. A named inbox may carry raw binary bytes after its
  // prefix, and one of those could equal '*' or '>' by chance.
  if (m_kind == kNamed && std::strpbrk(m_name, "*>")) m_wildcard = 1;
}

void cSubject::SetFromText(const char* text) {
  if (!text) {
    m_kind = kNone;
    return;
  }
  if (StartsWith(text, kInboxPrefix)) {
    m_kind = kInboxAddress;
    const char* p = text + kInboxPrefixLength;
    // Three hexadecimal fields follow the prefix. "_INBOX.7F000001.4D2.a" gives address
    // 0x7F000001, process id 0x4D2 and counter 0xA, so the inbox id is 0x04D2000A before it is put
    // into network order.
    const auto address = static_cast<uint64_t>(sys::ParseInt64(p, 16, &p));
    // The separator is skipped only when there is one, so a text that ends early leaves p on the
    // terminator instead of moving past it.
    if (*p) ++p;
    const auto pid = static_cast<uint64_t>(sys::ParseInt64(p, 16, &p));
    if (*p) ++p;
    const auto counter = static_cast<uint64_t>(sys::ParseInt64(p, 16, &p));
    m_address = htonl(static_cast<uint32_t>(address));
    m_inboxId = htonl(static_cast<uint32_t>((pid << 16) | counter));
    return;
  }
  const size_t length = std::strlen(text);
  if (length > kMaxNameLength)
    throw kx_stream_ns::QELmException(
        "subject text longer than 127 characters: " + std::string(text, 32) + "...");
  m_kind = NamedKind(text);
  // The extra byte is the terminator; with at most 127 characters the copy fills no more than the
  // 128 bytes of m_name.
  std::memcpy(m_name, text, length + 1);
}

void cSubject::SetInboxWords(uint32_t addressWord, uint32_t inboxIdWord) {
  m_kind = kInboxAddress;
  m_address = addressWord;
  m_inboxId = inboxIdWord;
}

void cSubject::SetNamed(const char* name, size_t length) {
  // Stops at a NUL, at `length` or at 127 characters, whichever comes first, so the source needs
  // no terminator and the one written below always fits.
  const size_t n = strnlen(name, length < kMaxNameLength ? length : kMaxNameLength);
  std::memcpy(m_name, name, n);
  m_name[n] = 0;
  m_kind = NamedKind(m_name);
  m_wildcard = 0;
}

uint32_t cSubject::Address() const { return ntohl(m_address); }
uint16_t cSubject::ProcessId() const { return static_cast<uint16_t>(ntohl(m_inboxId) >> 16); }
uint16_t cSubject::Counter() const { return static_cast<uint16_t>(ntohl(m_inboxId)); }

// A name is returned in place, while other forms are rebuilt in m_text on each call. Either way
// the pointer refers into this object and must not outlive it. The longest inbox text, with 8, 4
// and 4 digits, takes 26 bytes with its terminator, within the 36 of m_text.
const char* cSubject::InboxText() const {
  if (m_kind == kNamed || m_kind == kNamedInbox) return m_name;
  if (m_kind == kInboxAddress)
    std::snprintf(m_text, kTextSize, "_INBOX.%X.%X.%x", Address(), unsigned{ProcessId()},
                  unsigned{Counter()});
  else
    std::snprintf(m_text, kTextSize, "INVALID");
  return m_text;
}

const char* cSubject::AsString(char* buffer, size_t size) const {
  if (!buffer || size == 0) return buffer;
  int needed;
  const bool named = m_kind == kNamed || m_kind == kNamedInbox;
  const char* lastDot = named ? std::strrchr(m_name, '.') : nullptr;
  // The last dot at offset 12 means 4 prefix characters plus exactly 8 bytes in between. Bytes 0A
  // 01 02 03 04 D2 11 22 followed by ".x" print as "_IX.a010203.4d2.1122.x".
  if (named && StartsWith(m_name, "_IX") && lastDot == m_name + 12) {
    // A binary named inbox: "_IX.", address, process id and counter (big-endian), suffix.
    needed = std::snprintf(buffer, size, "%s%x.%x.%x%s", "_IX.", ReadBigEndian32(m_name + 4),
                           unsigned{ReadBigEndian16(m_name + 8)},
                           unsigned{ReadBigEndian16(m_name + 10)}, lastDot);
  } else if (named || m_kind == kInboxAddress) {
    needed = std::snprintf(buffer, size, "%s", InboxText());
  } else {
    needed = std::snprintf(buffer, size, "INVALID");
  }
  // snprintf returns the length it wanted to write, without the terminator, so a value equal to
  // `size` already means that the last character was cut.
  if (needed >= 0 && static_cast<size_t>(needed) >= size)
    KXM_LOG(0, 10118650,
            "cSubject::AsString; passed in %d byte buffer too small to fit subject: %s",
            static_cast<int>(size), InboxText());
  return buffer;
}

bool cSubject::IsEmpty() const {
  switch (m_kind) {
    case kNone:
      return true;
    case kNamed:
    case kNamedInbox:
      return m_name[0] == 0;
    case kInboxAddress:
      // Only the inbox id decides; an inbox address with a non-zero address word but a zero id
      // still counts as empty.
      return m_inboxId == 0;
    default:
      return false;
  }
}

int cSubject::Compare(const cSubject& other) const {
  // The top bit of the option is masked out and plays no part in the order.
  if (int c = Order(m_option & 0x7F, other.m_option & 0x7F)) return c;
  if (int c = Order(m_service, other.m_service)) return c;
  if (int c = Order(KindRank(m_kind), KindRank(other.m_kind))) return c;
  // Equal ranks were established above, so for the three ranked kinds the other subject has the
  // same kind and testing this side is enough.
  if (m_kind == kInboxAddress) {
    if (int c = Order(Address(), other.Address())) return c;
    // Compared in host order so that the result is numeric on a little-endian machine too: process
    // id first, then counter.
    return Order(ntohl(m_inboxId), ntohl(other.m_inboxId));
  }
  if (m_kind == kNamed || m_kind == kNamedInbox) {
    // Bounded by the name field: a name read from shared memory may lack its terminator.
    const int c = std::strncmp(m_name, other.m_name, kNameSize);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

uint32_t cSubject::Hash() const {
  uint32_t h;
  // The address takes the high half and the inbox id the low half: 0x7F000001 with 0x000004D2 is
  // hashed as 0x7F000001000004D2.
  if (m_kind == kInboxAddress)
    h = sys::HashInt64((uint64_t{Address()} << 32) | ntohl(m_inboxId));
  else if (m_kind == kNamed || m_kind == kNamedInbox)
    h = sys::HashLookup3(m_name, strnlen(m_name, kNameSize), 0);
  else
    return 0;
  return h ^ ((uint32_t{m_service} << 8) | m_option);
}

}  // namespace kxm::message
