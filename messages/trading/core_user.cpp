// The core user model: named, compact and fast forms of the user, its logins, accounts and
// products, and of the maps that hold them.
#include "messages/trading/core_user.h"

#include <string.h>

#include <string>
#include <type_traits>

#include "core/host/host_address.h"
#include "messages/server/value_names.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

// Each registration ties a class code to its name at static initialisation: 291, 293, 295 and 297
// for the login, account, product and user.
const kx_stream_ns::StreamableRegistration<CLogin> kRegisterCLogin(CLogin::kClassCode, "CLogin");
const kx_stream_ns::StreamableRegistration<CAccount> kRegisterCAccount(CAccount::kClassCode,
                                                                       "CAccount");
const kx_stream_ns::StreamableRegistration<CProduct> kRegisterCProduct(CProduct::kClassCode,
                                                                       "CProduct");
const kx_stream_ns::StreamableRegistration<CCoreUser> kRegisterCCoreUser(CCoreUser::kClassCode,
                                                                         "CCoreUser");

using kx_stream_ns::ObjectStream;

constexpr char kRedactedUserField[] = "********";

// Used by both CLogin and CCoreUser. The asterisks replace the password just in the output, so the
// object keeps its real value. A read takes whatever the field holds, in a text form too.
void StreamPasswordText(ObjectStream& s, int insert, std::string& password) {
  if (insert && IsTextForm(s))
    s.InsertString("m_sPassword", kRedactedUserField);
  else
    kx_stream_ns::StreamMember(s, insert, "m_sPassword", password, kx_stream_ns::kText);
}

// Overwrites the characters in place without changing the string's length. explicit_bzero is used
// because a plain memset just before destruction may be optimised away.
void WipeText(std::string& text) { explicit_bzero(text.data(), text.size()); }

// ---- maps: the compact and named forms ----

template <typename T>
struct IsMap : std::false_type {};
// Matches maps with the default comparator and allocator. The map functions use it at compile time
// to choose between recursing into the value and streaming it as an object.
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};

// An int32_t key goes as a plain number and any other key type as text, so a new key type must
// suit the text rule or get its own branch.
template <typename K>
void StreamKey(ObjectStream& s, int insert, K& key) {
  if constexpr (std::is_same_v<K, int32_t>)
    kx_stream_ns::StreamMember(s, insert, "(first)", key, kx_stream_ns::kPlain);
  else
    kx_stream_ns::StreamMember(s, insert, "(first)", key, kx_stream_ns::kText);
}

// The count, then each entry's key and value in key order. A read empties the map first; a key
// read twice keeps one entry, read in place twice.
template <typename K, typename V>
void StreamMap(ObjectStream& s, int insert, const char* name, std::map<K, V>& map) {
  // Comments are written for text forms alone; the binary form gets just the count, keys and
  // values. An account map {7: {"A", "B"}} goes as size 1, key 7, size 2, "A", its account, "B",
  // its account.
  const bool text = IsTextForm(s);
  if (insert) {
    if (text) s.Comment(std::string("map: ").append(name).c_str());
    s.InsertCompressed("size", static_cast<uint32_t>(map.size()));
    for (auto& [constKey, value] : map) {
      if (text) s.Comment("pair: (assoc entry)");
      // Map keys are const while StreamKey takes a changeable reference, since it also serves
      // reads, so a copy is passed.
      K key = constKey;
      StreamKey(s, 1, key);
      if constexpr (IsMap<V>::value)
        StreamMap(s, 1, "(second)", value);
      else
        s.InsertObject("(second)", value);
    }
    return;
  }
  map.clear();
  uint32_t count = 0;
  s.ExtractCompressed("size", count);
  for (uint32_t i = 0; i < count; ++i) {
    K key{};
    StreamKey(s, 0, key);
    // try_emplace returns the existing entry when the key is already there, so the resulting map
    // can be smaller than the count read. The value is decoded directly in the map, without a
    // temporary object to copy.
    V& value = map.try_emplace(std::move(key)).first->second;
    if constexpr (IsMap<V>::value)
      StreamMap(s, 0, "(second)", value);
    else
      s.ExtractObject("(second)", value);
  }
}

// ---- maps: the fast form ----

template <typename K, typename V>
void InsertFastMap(kx_stream_ns::FastInsertContext& c, std::map<K, V>& map) {
  // The check comes before the count is written, as the cast would otherwise cut it: 65535 entries
  // fit, while 65536 would be written as 0. An inner map is checked when its turn comes, after the
  // outer count and key are already in the buffer.
  if (map.size() > 0xFFFF)
    throw kx_stream_ns::StreamOverflow(std::to_string(map.size()) +
                                       " map entries do not fit a 16-bit count");
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(map.size()));
  for (auto& [key, value] : map) {
    if constexpr (std::is_same_v<K, int32_t>)
      kx_stream_ns::PutRaw32(c.buffer, static_cast<uint32_t>(key));
    else
      kx_stream_ns::InsertFastString16(c.buffer, key);
    if constexpr (IsMap<V>::value)
      InsertFastMap(c, value);
    else
      value.InsertFaster(c);
  }
}

// Mirrors InsertFastMap: a 16-bit count, then for each entry a 32-bit or text key and its value.
// The 16-bit index cannot wrap, because the loop ends at the latest when it reaches 65535. If a
// read throws, the map keeps the entries made so far.
template <typename K, typename V>
void ExtractFastMap(kx_stream_ns::FastExtractContext& c, std::map<K, V>& map) {
  map.clear();
  const uint16_t count = kx_stream_ns::GetRaw16(c.buffer);
  for (uint16_t i = 0; i < count; ++i) {
    K key{};
    if constexpr (std::is_same_v<K, int32_t>)
      key = static_cast<int32_t>(kx_stream_ns::GetRaw32(c.buffer));
    else
      kx_stream_ns::ExtractFastString16(c.buffer, key);
    V& value = map.try_emplace(std::move(key)).first->second;
    if constexpr (IsMap<V>::value)
      ExtractFastMap(c, value);
    else
      value.ExtractFaster(c);
  }
}

}  // namespace

// ---- CLogin ----

CLogin::~CLogin() { WipeText(m_sPassword); }

// Called through the MemberRule in kMembers, which puts the password between m_sTrader and
// m_iPreferredServer on the stream.
void CLogin::StreamPassword(ObjectStream& s, int insert) {
  StreamPasswordText(s, insert, m_sPassword);
}

kx_stream_ns::ObjectStream& CLogin::Stream(ObjectStream& s, int insert) {
  if (insert) {
    // The extra text and the account are not in kMembers, so they must be attached before
    // EncryptedData::Stream runs. The scope object lives until the return, after the members have
    // been written.
    kx_stream_ns::ScopedAttachments added(*this);
    added.Add(kExtraTextKey, m_sExtraText);
    added.AddValue(kAccountKey, m_eAccount);
    EncryptedData::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  EncryptedData::Stream(s, insert);
  // Without attachments the lookups are skipped, and both fields keep the values they had before
  // the read.
  if (AttachmentCount() != 0) {
    std::string text;
    if (GetAttachment(kExtraTextKey, text)) m_sExtraText = std::move(text);
    (void)GetAttachmentValue(kAccountKey, m_eAccount, false);
  }
  StreamMembers(s, insert, *this, kMembers);
  // Once their values are in the fields, the two keys are dropped from the held attachments, and
  // the next write adds them afresh from the fields. If reading the members throws, they are still
  // held.
  RemoveAttachment(kExtraTextKey);
  RemoveAttachment(kAccountKey);
  return s;
}

// The base is named as CoreClass on purpose: calling EncryptedData's version here would change the
// layout. The account value is part of the 16-byte block and the extra text is the last string, so
// neither needs an attachment.
void CLogin::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  for (const std::string* text : {&m_sMember, &m_sGroup, &m_sTrader, &m_sPassword, &m_sExtraText})
    kx_stream_ns::InsertFastString16(c.buffer, *text);
}

void CLogin::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  // The list must name the same texts in the same order as InsertFaster, because the strings carry
  // no names in this form.
  for (std::string* text : {&m_sMember, &m_sGroup, &m_sTrader, &m_sPassword, &m_sExtraText})
    kx_stream_ns::ExtractFastString16(c.buffer, *text);
}

// ---- CAccount ----

kx_stream_ns::ObjectStream& CAccount::Stream(ObjectStream& s, int insert) {
  // The class has no fields to attach, so one sequence serves both directions: the CoreClass part,
  // then kMembers.
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The id and both permissions travel inside the block, leaving just the name to follow it.
void CAccount::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  kx_stream_ns::InsertFastString16(c.buffer, m_sName);
}

void CAccount::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastString16(c.buffer, m_sName);
}

// ---- CProduct ----

kx_stream_ns::ObjectStream& CProduct::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The block with the two enumerated values comes before the product here, while in the named form
// m_cProdID comes first.
void CProduct::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  m_cProdID.InsertFaster(c);
}

void CProduct::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  m_cProdID.ExtractFaster(c);
}

// ---- CCoreUser ----

CCoreUser::CCoreUser() {
  // Starts at 0 so that the field has a defined value even if the lookup fails and writes nothing;
  // the result is deliberately ignored.
  uint32_t address = 0;
  (void)SysGetLocalIPAddress(address, "");
  m_iLocalAddress = address;
}

CCoreUser::~CCoreUser() { WipeText(m_sPassword); }

void CCoreUser::StreamPassword(ObjectStream& s, int insert) {
  StreamPasswordText(s, insert, m_sPassword);
}

// Called through the last rule of kMembers, so the maps follow the password. The order of the
// three calls is part of the format and serves both reading and writing.
void CCoreUser::StreamMaps(ObjectStream& s, int insert) {
  StreamMap(s, insert, "m_mapLogins", m_mapLogins);
  StreamMap(s, insert, "m_mapAccounts", m_mapAccounts);
  StreamMap(s, insert, "m_mapProducts", m_mapProducts);
}

kx_stream_ns::ObjectStream& CCoreUser::Stream(ObjectStream& s, int insert) {
  if (insert) {
    // Four fields outside kMembers, with keys 174, 175, 185 and 194, are attached before the
    // encrypted-data part is streamed. m_spare is not sent on this path.
    kx_stream_ns::ScopedAttachments added(*this);
    added.AddValue(kExtraValueKey, m_iExtraValue);
    added.AddValue(kLocalAddressKey, m_iLocalAddress);
    added.AddValue(kLoginFeaturesKey, m_eLoginFeatures);
    added.Add(kExtraTextKey, m_sExtraText);
    EncryptedData::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }
  EncryptedData::Stream(s, insert);
  (void)GetAttachmentValue(kExtraValueKey, m_iExtraValue, false);
  (void)GetAttachmentValue(kLocalAddressKey, m_iLocalAddress, false);
  (void)GetAttachmentValue(kLoginFeaturesKey, m_eLoginFeatures, false);
  std::string text;
  // The text is moved into the field only when its attachment was found, so a message without key
  // 194 leaves m_sExtraText as it was.
  if (AttachmentCount() != 0 && GetAttachment(kExtraTextKey, text)) m_sExtraText = std::move(text);
  StreamMembers(s, insert, *this, kMembers);
  // Removing the keys after the read leaves just foreign attachments in the object. A field added
  // to the insert branch as an attachment needs its key here as well.
  for (int16_t key : {kExtraValueKey, kLocalAddressKey, kLoginFeaturesKey, kExtraTextKey})
    RemoveAttachment(key);
  return s;
}

// The 20-byte block carries the values that the named form attaches. The maps come last and may
// throw StreamOverflow, in which case the earlier parts are already in the buffer.
void CCoreUser::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  for (const std::string* text : {&m_sName, &m_sPassword, &m_sExtraText})
    kx_stream_ns::InsertFastString16(c.buffer, *text);
  InsertFastMap(c, m_mapLogins);
  InsertFastMap(c, m_mapAccounts);
  InsertFastMap(c, m_mapProducts);
}

// Reads in exactly the order InsertFaster writes. The maps are emptied and refilled one after
// another, so an exception midway leaves a partly updated user.
void CCoreUser::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  for (std::string* text : {&m_sName, &m_sPassword, &m_sExtraText})
    kx_stream_ns::ExtractFastString16(c.buffer, *text);
  ExtractFastMap(c, m_mapLogins);
  ExtractFastMap(c, m_mapAccounts);
  ExtractFastMap(c, m_mapProducts);
}

}  // namespace kx_core_ns
