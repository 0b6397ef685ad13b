// Series identity: its order, the letters of its flags, and its named and fast forms.
#include "messages/trading/series_id.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {

// Nested in an owner, its usual shape is written and read in the owner's runs.
static_assert(kx_stream_ns::NamedReadForm<SeriesID>);
namespace {

using namespace kx_stream_ns;

// Constructing these two constants at program start is what registers the classes under their
// class codes; nothing else in this code refers to them.
const StreamableRegistration<SeriesID> kRegisterSeriesID(SeriesID::kClassCode, "SeriesID");
const StreamableRegistration<SeriesEnumsTransfer> kRegisterTransfer(SeriesEnumsTransfer::kClassCode,
                                                                    "SeriesEnumsTransfer");

// One field of series_flags: its bits, the letter when none of its codes is set, and its codes
// in the order a reader tests them (a code is set when all its bits are).
struct LetterBits {
  char letter;
  uint32_t bits;
};
// A field with fewer than five codes leaves the rest zeroed. Both loops over the codes skip
// entries whose bits are 0, because a test of (flags & 0) == 0 would match every time.
struct FlagField {
  uint32_t mask;
  char unset;
  LetterBits codes[5];
};

// Indexed by the SeriesFlag value, so the order of rows is fixed. Codes that share bits stand
// before their parts: 'W' is 0x050, which contains both 'D' (0x010) and 'Y' (0x040), and would be
// read as 'D' if that were tested first. The last row does the same with 0xA00 and 0x600.
constexpr FlagField kFlagFields[] = {
    {0x003, 'X', {{'P', 0x002}, {'C', 0x001}}},
    {0x00C, 'X', {{'A', 0x004}, {'E', 0x008}}},
    {0x070, 'X', {{'W', 0x050}, {'Q', 0x030}, {'D', 0x010}, {'M', 0x020}, {'Y', 0x040}}},
    {},  // entry 3 is extra_code
    {0x080, 'D', {{'N', 0x080}}},
    {0x100, 'N', {{'H', 0x100}}},
    {0xE00, 'X', {{'Y', 0xA00}, {'M', 0x600}, {'Q', 0x800}, {'W', 0x400}, {'D', 0x200}}},
};
// This row has an empty mask and no codes, so loops over the transfer vector must send this index
// to extra_code instead of the letter functions.
constexpr size_t kExtraCodeEntry = 3;

// The length is bounded by the array size, so a field filled to its last character without a NUL
// is still read correctly. The view points into the field and copies nothing.
std::string_view CharsOf(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// Takes an int so that the 16-bit and the 32-bit lengths read from a stream are both tested before
// any narrowing. 0 and 32 pass; -1 and 33 throw.
void CheckGatewayLength(int length) {
  if (length < 0 || length > GatewayInternalData::kCapacity)
    throw StreamUnderflow("gateway data of " + std::to_string(length) + " bytes does not fit its " +
                          std::to_string(GatewayInternalData::kCapacity) + " bytes");
}

}  // namespace

ObjectStream& SeriesEnumsTransfer::Stream(ObjectStream& s, int insert) {
  Streamable::Stream(s, insert);
  StreamMember(s, insert, "m_transferredFlags", m_transferredFlags, kSequence);
  return s;
}

SeriesID::SeriesID(const SeriesID& other)
    : CoreClass(other),
      Block(other),
      prod(other.prod),
      tick(other.tick),
      m_gwInternalData(other.m_gwInternalData
                           ? std::make_unique<GatewayInternalData>(*other.m_gwInternalData)
                           : nullptr) {
  // An empty full name in the source becomes an absent one in the copy. The gateway record above
  // is duplicated, so the two objects never share it.
  if (other.m_fullSeriesName && !other.m_fullSeriesName->empty())
    m_fullSeriesName = other.m_fullSeriesName;
}

SeriesID& SeriesID::operator=(const SeriesID& other) {
  if (this == &other) return *this;
  CoreClass::operator=(other);
  Block::operator=(other);
  prod = other.prod;
  tick = other.tick;
  // Unlike the copy constructor, an existing string is cleared rather than removed, so
  // FullSeriesName() may then return an empty text instead of null.
  if (other.m_fullSeriesName && !other.m_fullSeriesName->empty())
    m_fullSeriesName = other.m_fullSeriesName;
  else if (m_fullSeriesName)
    m_fullSeriesName->clear();
  // A record already held is overwritten in place; memory is allocated only when the source has a
  // record and this object has none.
  if (!other.m_gwInternalData)
    m_gwInternalData.reset();
  else if (m_gwInternalData)
    *m_gwInternalData = *other.m_gwInternalData;
  else
    m_gwInternalData = std::make_unique<GatewayInternalData>(*other.m_gwInternalData);
  return *this;
}

// The block fields, the tick, the full name and the gateway record keep their values.
void SeriesID::Clear() {
  CoreClass::Clear();
  prod.Clear();
}

bool SeriesID::operator<(const SeriesID& other) const {
  if (prod.srs_exch_id != other.prod.srs_exch_id) return prod.srs_exch_id < other.prod.srs_exch_id;
  // The comparison stops at 40 characters because a key may fill its array without a NUL. Series
  // with the same exchange and key count as equal in an ordered map, whatever their other fields
  // hold.
  return std::strncmp(seriesKey, other.seriesKey, sizeof seriesKey) < 0;
}

// The first code whose bits are all set wins. With series_flags 0x052, kOptionType gives 'P'
// (0x002) and kFirstPeriod gives 'W' (0x050), while kExerciseStyle has no bit set and gives 'X'.
char SeriesID::GetFlagLetter(SeriesFlag field) const {
  const FlagField& f = kFlagFields[static_cast<size_t>(field)];
  for (const LetterBits& code : f.codes)
    if (code.bits && (series_flags & code.bits) == code.bits) return code.letter;
  return f.unset;
}

void SeriesID::SetFlagLetter(SeriesFlag field, char letter) {
  const FlagField& f = kFlagFields[static_cast<size_t>(field)];
  // The old code must go first, or its bits would mix with the new ones: 'W' (0x050) changed to
  // 'M' (0x020) would leave 0x070, which still reads as 'W'. Bits of other fields are untouched.
  series_flags &= ~f.mask;
  for (const LetterBits& code : f.codes)
    if (code.bits && code.letter == letter) series_flags |= code.bits;
}

void SeriesID::SetFullSeriesName(const char* bytes, size_t length) {
  m_fullSeriesName.emplace(bytes, strnlen(bytes, length));
}

void SeriesID::SetFullSeriesName(const char* text) { m_fullSeriesName.emplace(text); }

bool SeriesID::SetGatewayData(const void* bytes, int16_t length) {
  // Tested before anything is written, so a refused call leaves the held record as it was.
  if (length < 0 || length > GatewayInternalData::kCapacity) return false;
  if (!m_gwInternalData) m_gwInternalData = std::make_unique<GatewayInternalData>();
  *m_gwInternalData = GatewayInternalData{};
  // The record has just been reset, so bytes past the new length are zero. For the same reason the
  // source must not lie inside the held record.
  m_gwInternalData->m_length = length;
  std::memcpy(m_gwInternalData->m_data, bytes, static_cast<size_t>(length));
  return true;
}

// ---- named form ----

ObjectStream& SeriesID::Stream(ObjectStream& s, int insert, int32_t strikeToWrite) {
  bool fullNameArrived = false;
  if (insert) {
    // 126 and 184 ride in the attachment list only; a longer transfer vector from a newer
    // peer stays with the object. Also when the write throws.
    size_t transferred = 0;
    // Holds the count by reference because it is known only once PutNamedAttachments has run. It
    // is declared before that call so that its destructor also cleans up when that call throws.
    struct Remove {
      SeriesID& self;
      const size_t& transferred;
      ~Remove() {
        self.RemoveAttachment(kFullNameKey);
        if (transferred <= kTransferredEntries) self.RemoveAttachment(kEnumsKey);
      }
    } remove{*this, transferred};
    PutNamedAttachments(transferred);
    // The attachment list is written here, so the entries for 126 and 184 must already be in
    // place.
    CoreClass::Stream(s, insert);
  } else {
    // 126 and 184 go to their fields as the list is read.
    kx_stream_ns::AttachmentTaker take(*this, s,
                                       kx_stream_ns::TakenKeys<kFullNameKey, kEnumsKey>{});
    fullNameArrived = TakeNamedAttachments(take);
  }
  StreamMember(s, insert, "prod", prod, kNested);
  StreamMember(s, insert, "exp", exp, kNested);
  StreamMember(s, insert, "start_date", start_date, kNested);
  // The strike travels as 64 bits although the block holds 32. Only writing uses the caller's
  // value, which is why the two directions are split.
  if (insert)
    s.InsertCompressed("strike", int64_t{strikeToWrite});
  else
    StreamMember(s, insert, "strike", strike, kCompressedAs<int64_t>);
  StreamMembers(s, insert, *this, kMembers);
  // Must follow the member list, whose last entry is seriesName: the rule compares that freshly
  // read text with the full name.
  if (!insert) ApplyNameRule(fullNameArrived);
  std::string dummy;  // two members no longer used: empty on writing, dropped on reading
  StreamMember(s, insert, "dummy", dummy, kText);
  StreamMember(s, insert, "dummy", dummy, kText);
  StreamGatewayData(s, insert);
  return s;
}

// Each condition rules out something the fixed kNamedWrite list cannot carry. With series_flags
// 0x001, for instance, Stream would add attachment 184, but the fixed list writes an empty
// attachment list and would lose the 'C'.
bool SeriesID::IsPlainNamedWrite() const {
  return AttachmentCount() == 0 && series_flags == 0 && !m_gwInternalData &&
         (!m_fullSeriesName || m_fullSeriesName->empty() ||
          *m_fullSeriesName == CharsOf(seriesName, sizeof seriesName));
}

bool SeriesID::FinishPlainNamedRead() {
  // A held record takes an absent one's bytes as a record of length 0: Stream reads them.
  if (m_gwInternalData) return false;
  ReadEmptyAttachmentList();  // no full name, no flags: TakeNamedAttachments takes nothing
  ApplyNameRule(false);
  return true;
}

// A full name of 25 characters differs from the 19 kept in seriesName and so travels as 126; one
// equal to seriesName is not sent, since the reader rebuilds it from there.
void SeriesID::PutNamedAttachments(size_t& transferred) {
  if (m_fullSeriesName && !m_fullSeriesName->empty() &&
      *m_fullSeriesName != CharsOf(seriesName, sizeof seriesName))
    SetAttachment(kFullNameKey, *m_fullSeriesName);
  if (series_flags == 0) return;
  // Starts from a vector already attached, so entries past the seventh, received from a newer
  // peer, are sent on unchanged while the first seven are refreshed.
  SeriesEnumsTransfer transfer;
  (void)GetAttachmentValue(kEnumsKey, transfer, false);
  auto& entries = transfer.m_transferredFlags;
  if (entries.size() < kTransferredEntries) entries.resize(kTransferredEntries);
  // With series_flags 0x002 the entries are 'P', 'X', 'X', extra_code, 'D', 'N', 'X', each letter
  // stored as its character code.
  for (size_t i = 0; i < kTransferredEntries; ++i)
    entries[i] = i == kExtraCodeEntry ? extra_code : GetFlagLetter(static_cast<SeriesFlag>(i));
  bool stored = false;
  SetAttachmentValue(kEnumsKey, transfer, stored);
  // Tells the cleanup in Stream whether to drop 184: at 7 entries it goes, at 8 or more it stays.
  transferred = entries.size();
}

bool SeriesID::TakeNamedAttachments(kx_stream_ns::AttachmentTaker& take) {
  std::string_view name;
  const bool fullNameArrived = take.Find(kFullNameKey, name);
  if (fullNameArrived) {
    take.Take(kFullNameKey);
    // An empty attachment still counts as arrived. ApplyNameRule then finds no full name and takes
    // seriesName instead.
    if (name.empty())
      m_fullSeriesName.reset();
    else
      SetFullSeriesName(name.data(), name.size());
  }
  SeriesEnumsTransfer transfer;
  std::string_view enums;
  if (take.Find(kEnumsKey, enums) && !enums.empty()) (void)DecodeValue(enums, transfer);
  const auto& entries = transfer.m_transferredFlags;
  // A shorter vector sets only the fields it covers. An 'X' matches no code, so SetFlagLetter just
  // clears that field.
  for (size_t i = 0; i < std::min(entries.size(), kTransferredEntries); ++i) {
    if (i == kExtraCodeEntry)
      extra_code = static_cast<uint16_t>(entries[i]);
    else
      SetFlagLetter(static_cast<SeriesFlag>(i), static_cast<char>(entries[i]));
  }
  // A longer transfer vector from a newer peer stays with the object.
  if (entries.size() <= kTransferredEntries) take.Take(kEnumsKey);
  return fullNameArrived;
}

void SeriesID::ApplyNameRule(bool fullNameArrived) {
  // The characters read may fill all 20 places, and the code below treats the array as a
  // NUL-terminated string.
  seriesName[sizeof seriesName - 1] = '\0';
  if (!fullNameArrived) {
    // Without 126 the sender's full name is its seriesName (none when that is empty): a name
    // kept from an earlier read must not replace it. Its storage is reused.
    if (seriesName[0] == '\0')
      m_fullSeriesName.reset();
    else if (m_fullSeriesName)
      m_fullSeriesName->assign(seriesName);
    else
      m_fullSeriesName.emplace(seriesName);
    return;
  }
  if (m_fullSeriesName && !m_fullSeriesName->empty()) {
    // Copies up to 20 characters and zero-fills the rest. A longer name leaves no NUL, so the next
    // line gives up the twentieth character for one.
    std::strncpy(seriesName, m_fullSeriesName->c_str(), sizeof seriesName);
    seriesName[sizeof seriesName - 1] = '\0';
  } else if (seriesName[0] != '\0') {
    m_fullSeriesName.emplace(seriesName);
  } else if (m_fullSeriesName) {
    m_fullSeriesName->clear();
  }
}

// The record's length twice, then its bytes; without a record a 0 and an empty character
// array. Lengths outside 0 to 32 are refused on reading.
void SeriesID::StreamGatewayData(ObjectStream& s, int insert) {
  if (insert) {
    if (!m_gwInternalData) {
      s.InsertCompressed("size", int16_t{0});
      s.InsertChars("gateway_internal", "", 0);
      return;
    }
    const int16_t length = m_gwInternalData->m_length;
    s.InsertCompressed("m_gwInternalData->m_length", length);
    s.InsertCompressed("m_gwInternalData->m_length", length);
    s.InsertRawBytes("gateway_internal", m_gwInternalData->m_data, static_cast<size_t>(length));
    return;
  }
  // The first length becomes m_length and the second says how many bytes follow, so each is
  // checked before use. A length of 0 leaves an absent record absent but turns a held one into a
  // record of length 0.
  int16_t length = 0;
  StreamMember(s, insert, "size", length, kCompressedAs<int32_t>);
  CheckGatewayLength(length);
  if (!m_gwInternalData && length == 0) {
    char none[1];
    s.ExtractChars("gateway_internal", none, 0);
    return;
  }
  if (!m_gwInternalData) m_gwInternalData = std::make_unique<GatewayInternalData>();
  m_gwInternalData->m_length = length;
  int32_t bytes = 0;
  s.ExtractCompressed("size", bytes);
  CheckGatewayLength(bytes);
  // Clears what an earlier, longer record left: reading 10 bytes over 20 leaves bytes 10 to 19
  // zero.
  std::memset(m_gwInternalData->m_data, 0, sizeof m_gwInternalData->m_data);
  s.ExtractRawBytes("buffer", m_gwInternalData->m_data, static_cast<size_t>(bytes));
}

// ---- fast form ----

void SeriesID::InsertFaster(FastInsertContext& c) {
  // The order here is the wire order; ExtractFaster and PutNestedFast must follow any change to
  // it.
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  prod.InsertFaster(c);
  tick.InsertFaster(c);
  // An absent name and an empty one are written alike, and ExtractFaster reads both back as
  // absent.
  InsertFastString16(c.buffer, m_fullSeriesName ? *m_fullSeriesName : std::string());
  InsertGatewayFaster(c.buffer);
}

// The form above after the class header, with both attachment lists empty.
size_t SeriesID::NestedFastSize() const {
  if (AttachmentCount() != 0 || prod.AttachmentCount() != 0) return 0;
  const size_t gateway = m_gwInternalData ? static_cast<uint16_t>(m_gwInternalData->m_length) : 0;
  // Must equal exactly what PutNestedFast writes. The two 2s are the empty attachment lists and
  // the 4 is the gateway length written twice. Without a name or gateway record, the part after
  // the tick is 6 bytes.
  return 2 + Block::BlockFastSize() + 2 + prod.Block::BlockFastSize() +
         FastVector32Size(prod.prod_group) + tick.BlockFastSize() +
         FastString16Size(m_fullSeriesName ? m_fullSeriesName->size() : 0) + 4 + gateway;
}

// Call it only when NestedFastSize is not 0: it writes both attachment lists as empty without
// looking at them. Returns the position just past the last byte written.
uint8_t* SeriesID::PutNestedFast(uint8_t* out) const {
  out = PutLe16(out, 0);
  out = Block::PutBlockFast(out);
  out = PutLe16(out, 0);
  out = prod.Block::PutBlockFast(out);
  out = PutVector32(out, prod.prod_group);
  out = tick.PutBlockFast(out);
  out = m_fullSeriesName ? PutString16(out, *m_fullSeriesName) : PutLe16(out, 0);
  const auto gateway = static_cast<uint16_t>(m_gwInternalData ? m_gwInternalData->m_length : 0);
  out = PutLe16(out, gateway);
  out = PutLe16(out, gateway);
  if (gateway != 0) std::memcpy(out, m_gwInternalData->m_data, gateway);
  return out + gateway;
}

void SeriesID::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  prod.ExtractFaster(c);
  tick.ExtractFaster(c);
  // The full name taken where it lies.
  NTLSStorage::FastStreamBuffer& b = c.buffer;
  const uint16_t length = GetRaw16(b);
  // The name is read straight from the buffer's memory, so its length must be checked against the
  // remaining bytes first.
  if (length > b.Remaining()) NTLSStorage::FastStreamBuffer::ThrowUnderflow(true);
  if (length == 0)
    m_fullSeriesName.reset();
  else
    SetFullSeriesName(reinterpret_cast<const char*>(b.data + b.readPos), length);
  // Moves past the whole stored length even when the name ended earlier at a NUL: with length 12
  // and a NUL at index 5, five characters are kept and twelve skipped, so the gateway lengths are
  // read from the right place.
  b.readPos += length;
  ExtractGatewayFaster(c.buffer);
}

void SeriesID::InsertGatewayFaster(NTLSStorage::FastStreamBuffer& b) const {
  const auto length = static_cast<uint16_t>(m_gwInternalData ? m_gwInternalData->m_length : 0);
  PutRaw16(b, length);
  PutRaw16(b, length);
  if (length) b.Write(m_gwInternalData->m_data, length);
}

void SeriesID::ExtractGatewayFaster(NTLSStorage::FastStreamBuffer& b) {
  // Read as signed, so a stored 0xFFFF becomes -1 and is refused by CheckGatewayLength.
  const auto length = static_cast<int16_t>(GetRaw16(b));
  if (!m_gwInternalData && length == 0) {
    // An empty character array of capacity 0.
    const uint16_t stored = GetRaw16(b);
    // With no record held and a first length of 0, the second must be 0 as well, as there is no
    // room to put any bytes.
    if (stored > 0)
      throw StreamUnderflow("attempt to extract more bytes than available storage. # in stream=" +
                            std::to_string(stored) + " type:char[0]");
    return;
  }
  CheckGatewayLength(length);
  if (!m_gwInternalData) m_gwInternalData = std::make_unique<GatewayInternalData>();
  m_gwInternalData->m_length = length;
  // Steps over the repeated length. The first one, already checked, decides how many bytes are
  // copied.
  GetRaw16(b);
  std::memset(m_gwInternalData->m_data, 0, sizeof m_gwInternalData->m_data);
  b.ReadFromStream(m_gwInternalData->m_data, static_cast<size_t>(length));
}

}  // namespace kx_core_ns
