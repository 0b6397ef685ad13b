// The subject value every message is addressed to: a dotted name, a named inbox or the binary
// inbox address of one listener. Its 180 bytes are copied whole into pool records that the
// daemon and other processes read, so the layout is fixed (integers little-endian unless marked
// network order).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kxm::message {

class cSubject {
 public:
  enum Kind : int32_t { kNone = 0, kInboxAddress = 1, kNamed = 2, kNamedInbox = 4 };
  static constexpr size_t kNameSize = 128;
  static constexpr size_t kMaxNameLength = kNameSize - 1;
  static constexpr size_t kTextSize = 36;

  // Sets the subject from a text (kind none for a null text). A name longer than 127 characters
  // throws QELmException and leaves the subject as it was.
  void Init(const char* text, uint16_t service, uint8_t option);
  // Classifies and parses a text: "_INBOX." gives an inbox address, "_IX." and "_IB." a named
  // inbox, anything else a named subject; a null text gives kind none.
  void SetFromText(const char* text);

  // The printable form into a caller buffer (cut to fit, always terminated); returns `buffer`.
  const char* AsString(char* buffer, size_t size) const;
  // The inbox text of an inbox address, the name of a named subject, else "INVALID".
  const char* InboxText() const;
  bool IsEmpty() const;

  // Identity used by every ordered or hashed collection of subjects.
  int Compare(const cSubject& other) const;
  uint32_t Hash() const;
  bool operator==(const cSubject& other) const { return Compare(other) == 0; }
  bool operator<(const cSubject& other) const { return Compare(other) < 0; }

  Kind GetKind() const { return static_cast<Kind>(m_kind); }
  const char* Name() const { return m_name; }
  uint16_t Service() const { return m_service; }
  uint8_t Option() const { return m_option; }
  bool Wildcard() const { return m_wildcard != 0; }
  // Inbox words as held (network order) and in host order.
  uint32_t AddressWord() const { return m_address; }
  uint32_t InboxIdWord() const { return m_inboxId; }
  uint32_t Address() const;
  uint16_t ProcessId() const;
  uint16_t Counter() const;

  void SetService(uint16_t service) { m_service = service; }
  void SetOption(uint8_t option) { m_option = option; }
  // An inbox address subject from its two words as stored (network order).
  void SetInboxWords(uint32_t addressWord, uint32_t inboxIdWord);
  // A named subject from at most `length` bytes of a name (cut at 127 characters or a NUL);
  // the kind follows the prefix and the wildcard flag is cleared.
  void SetNamed(const char* name, size_t length);

  char m_name[kNameSize] = {};
  uint32_t m_address = 0;  // network order
  uint32_t m_inboxId = 0;  // network order: process id in the high half, counter in the low half
  mutable char m_text[kTextSize] = {};
  int32_t m_kind = kNone;
  uint16_t m_service = 0;
  uint8_t m_option = 0;
  uint8_t m_wildcard = 0;
};

static_assert(sizeof(cSubject) == 180);
static_assert(offsetof(cSubject, m_address) == 128 && offsetof(cSubject, m_inboxId) == 132 &&
              offsetof(cSubject, m_text) == 136 && offsetof(cSubject, m_kind) == 172 &&
              offsetof(cSubject, m_service) == 176 && offsetof(cSubject, m_option) == 178 &&
              offsetof(cSubject, m_wildcard) == 179);

// True when a text names an inbox ("_IX.", "_IB." or "_INBOX." in front).
bool IsInboxText(const char* text);

}  // namespace kxm::message
