// Prices and series prices: copying, clearing, and the named, abbreviated and compact forms.
#include "messages/trading/price.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Writes and reads prices alone or as the array of a series, choosing the layout from the
// abbreviation mode. SeriesPrice::Stream sends the mode first, then as much of the series as that
// mode calls for, then the prices. In compact mode each price goes through InsertCompact and
// ExtractCompact, and attachments follow in a separate list; in the other modes an update sequence
// and a counted array are used. Price storage is allocated on first use, so code that touches the
// array either allocates it or tests for null.
const StreamableRegistration<Price> kRegisterPrice(Price::kClassCode, "Price");
const StreamableRegistration<SeriesPrice> kRegisterSeriesPrice(SeriesPrice::kClassCode,
                                                               "SeriesPrice");

// Set in the compact type byte when precision and decimals follow. Unescaped types are below '8'
// (0x38), so the top bit is free.
constexpr uint8_t kPrecisionBit = 0x80;
constexpr uint32_t kHasPrecisionBit = 0x80000000u;

// A type character and the precision in one value: the precision above the low byte.
int32_t PackType(int32_t precision, char charId) {
  // Precision 2 with type '9' (0x39) gives 0x239, which is 569. The casts to unsigned keep a
  // negative precision shiftable and stop a type with its high bit set from sign-extending over
  // the precision.
  return static_cast<int32_t>(static_cast<uint32_t>(precision) << 8 | static_cast<uint8_t>(charId));
}

void RefuseBytePositions(int32_t count, const char* form) {
  // Counts must be checked before they are narrowed to a byte, where 256 would turn into 0.
  if (count < 0 || count > SeriesPrice::kMaxBytePositions)
    throw StreamUnderflow(std::string("a ") + form + " series price carries at most " +
                          std::to_string(SeriesPrice::kMaxBytePositions) + " prices, not " +
                          std::to_string(count));
}

}  // namespace

// ---- Price ----

// Types from '8' on travel escaped: '&' with the type in the precision's low byte. '&' itself
// is escaped too, or a reader would take the precision's low byte for its type.
ObjectStream& Price::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  if (insert) {
    const bool escaped = charId >= '8' || charId == kEscapedType;
    s.InsertCompressed("idOnWire", static_cast<int8_t>(escaped ? kEscapedType : charId));
    s.InsertCompressed("precisionOnWire", escaped ? PackType(precision, charId) : precision);
    s.InsertCompressed("decimals", decimals);
    s.InsertCompressed("value", int64_t{value});
    return s;
  }
  // This form has no flag for a missing precision, so every price read from it counts as having
  // one.
  hasPrecision = true;
  ExtractMember(s, "idOnWire", charId, kCompressedChar);
  s.ExtractCompressed("precisionOnWire", precision);
  if (charId == kEscapedType) {
    // The type must be taken before the shift discards it: 569 gives 57, which is '9', and then
    // precision 2.
    charId = static_cast<char>(precision & 0xFF);
    precision >>= 8;
  }
  s.ExtractCompressed("decimals", decimals);
  ExtractMember(s, "value", value, kCompressedAs<int64_t>);
  return s;
}

// Types are compared as unsigned characters here.
void Price::InsertCompact(ObjectStream& s) {
  const auto type = static_cast<uint8_t>(charId);
  // A bare '&' needs no escape when there is no precision: it is sent without the flag bit, and
  // the reader looks for an escape only when that bit is set.
  const bool escaped = type >= '8' || (type == kEscapedType && hasPrecision);
  if (!escaped && !hasPrecision) {
    s.Insert("charId", type);
    s.InsertCompressed("Compressed(value)", value);
    return;
  }
  // Type '9' is sent as 0x26 | 0x80 = 0xA6, while an unescaped '1' with a precision is sent as
  // 0xB1.
  s.Insert("charId", static_cast<uint8_t>((escaped ? kEscapedType : type) | kPrecisionBit));
  s.InsertCompressed("value", value);
  if (escaped) {
    uint32_t packed = static_cast<uint32_t>(PackType(precision, charId));
    // An escaped type always brings a precision field, so the top bit tells whether that precision
    // is meaningful. Precision 2 and type '9' become 0x80000239 with the bit and 0x239 without it.
    // This leaves bits 8 to 30 for a meaningful precision.
    if (hasPrecision) packed |= kHasPrecisionBit;
    s.InsertCompressed("newPrecision", static_cast<int32_t>(packed));
  } else {
    s.InsertCompressed("precision", precision);
  }
  s.Insert("decimals", decimals);
}

void Price::ExtractCompact(ObjectStream& s) {
  uint8_t type = 0;
  s.Extract("charId", type);
  s.ExtractCompressed("value", value);
  if (!(type & kPrecisionBit)) {
    hasPrecision = false;
    // The short form carries neither precision nor decimals; both fields keep what they held
    // before.
    charId = static_cast<char>(type);
    return;
  }
  type &= static_cast<uint8_t>(~kPrecisionBit);
  hasPrecision = true;
  int32_t wirePrecision = 0;
  s.ExtractCompressed("precision", wirePrecision);
  s.Extract("decimals", decimals);
  if (type != kEscapedType) {
    charId = static_cast<char>(type);
    precision = wirePrecision;
    return;
  }
  const auto packed = static_cast<uint32_t>(wirePrecision);
  if (packed & kHasPrecisionBit) {
    // The flag is cleared before shifting, or it would end up inside the precision: 0x80000239
    // becomes 0x239 and then 2.
    precision = static_cast<int32_t>((packed & ~kHasPrecisionBit) >> 8);
  } else {
    precision = wirePrecision >> 8;
    hasPrecision = false;
  }
  charId = static_cast<char>(packed & 0xFF);
}

// ---- SeriesPrice ----

SeriesPrice::SeriesPrice(const SeriesPrice& other)
    : DoesNotSupportFaster<CoreClass>(other),
      LazyPriceArray(other),
      updateSeq(other.updateSeq),
      abbreviate(other.abbreviate),
      sendValidPricesOnly(other.sendValidPricesOnly) {
  // Here srs starts out default-constructed, so parts that are not copied keep their defaults; in
  // the assignment operator they keep the target's earlier values.
  CopySeriesFrom(other);
}

SeriesPrice& SeriesPrice::operator=(const SeriesPrice& other) {
  if (this == &other) return *this;
  CoreClass::operator=(other);
  LazyPriceArray::operator=(other);
  abbreviate = other.abbreviate;
  CopySeriesFrom(other);
  updateSeq = other.updateSeq;
  sendValidPricesOnly = other.sendValidPricesOnly;
  return *this;
}

// Only the parts of the series that the source's abbreviation sends.
void SeriesPrice::CopySeriesFrom(const SeriesPrice& other) {
  switch (other.abbreviate) {
    case kProductAndKey:
      srs.prod = other.srs.prod;
      std::memcpy(srs.seriesKey, other.srs.seriesKey, sizeof srs.seriesKey);
      break;
    case kProductCharsAndKey:
      std::memcpy(srs.prod.prod_chr, other.srs.prod.prod_chr, sizeof srs.prod.prod_chr);
      std::memcpy(srs.seriesKey, other.srs.seriesKey, sizeof srs.seriesKey);
      break;
    default:
      // Reached by both kWholeSeries and kCompactKey, so a compact source has its whole series
      // copied.
      srs = other.srs;
  }
}

void SeriesPrice::AllocateIfNeeded() {
  // A capacity without storage is the normal state before first use; with capacity 0 the pointer
  // stays null.
  if (!prices.m_pArray && prices.capacity > 0) prices.Allocate();
}

Price& SeriesPrice::PriceAt(int32_t index) {
  AllocateIfNeeded();
  prices.Grow(index);
  return prices.m_pArray[index];
}

void SeriesPrice::Clear() {
  updateSeq = 0;
  AllocateIfNeeded();
  // arraySize can be larger than the storage, so the loop is bounded by both. Price::Clear leaves
  // value, type and decimals alone, so cleared prices still show their old numbers.
  const int32_t n = std::min(arraySize, prices.capacity);
  for (int32_t i = 0; i < n; ++i) prices.m_pArray[i].Clear();
  CoreClass::Clear();
}

ObjectStream& SeriesPrice::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  // The mode has to come first: on a read, StreamSeries and the choice of price layout below
  // depend on the value just received.
  StreamMember(s, insert, "abbreviate", abbreviate, kPlain);
  StreamSeries(s, insert);
  if (abbreviate == kCompactKey) {
    if (insert)
      InsertCompactPrices(s);
    else
      ExtractCompactPrices(s);
    return s;
  }
  StreamMember(s, insert, "updateSeq", updateSeq, kCompressed);
  if (insert) {
    InsertPrices(s);
    return s;
  }
  prices.Stream(s, insert, arraySize);  // "zero" and "validPricesCount" read as "count"
  if (arraySize < 0) {
    // Saved for the message, because arraySize is reset before the throw so that the object is not
    // left with a negative count.
    const int32_t count = arraySize;
    arraySize = 0;
    throw StreamUnderflow("a negative price count: " + std::to_string(count));
  }
  return s;
}

// Reading fills only the parts of the series that are sent.
void SeriesPrice::StreamSeries(ObjectStream& s, int insert) {
  switch (abbreviate) {
    case kWholeSeries:
      StreamMember(s, insert, "srs", srs, kNested);
      // The whole series already contains the key, so this case returns instead of reaching the
      // key line below.
      return;
    case kProductAndKey:
      StreamMember(s, insert, "srs.prod", srs.prod, kNested);
      break;
    case kProductCharsAndKey:
      StreamMember(s, insert, "srs.prod.prod_chr", srs.prod.prod_chr, kChars);
      break;
    default:
      // kCompactKey sends the key alone, so a reader's product fields stay as they were.
      break;
  }
  StreamMember(s, insert, "srs.seriesKey", srs.seriesKey, kChars);
}

void SeriesPrice::InsertPrices(ObjectStream& s) {
  if (!prices.m_pArray || prices.capacity == 0) {
    // Without storage an empty list is sent, whatever arraySize says.
    s.InsertCompressed("zero", int32_t{0});
    return;
  }
  if (!sendValidPricesOnly) {
    prices.Stream(s, 1, arraySize);
    return;
  }
  const int32_t n = std::clamp(arraySize, 0, prices.capacity);
  RefuseBytePositions(n, "valid-only");
  // Positions are gathered first because the count goes out ahead of the prices. Values 100,
  // kNoPrice, 105 give positions 0 and 2, and a count of 2.
  std::vector<int32_t> validPrices;
  for (int32_t i = 0; i < n; ++i)
    if (prices.m_pArray[i].value != Price::kNoPrice) validPrices.push_back(i);
  s.InsertCompressed("validPricesCount", static_cast<int32_t>(validPrices.size()));
  for (int32_t position : validPrices)
    s.InsertNamedObject("prices.array[validPrices[i]]", prices.m_pArray[position]);
}

void SeriesPrice::InsertCompactPrices(ObjectStream& s) {
  RefuseBytePositions(arraySize, "compact");
  s.Insert("arraySize", static_cast<uint8_t>(arraySize));
  std::vector<uint8_t> withAttachments;
  for (int32_t i = 0; i < arraySize; ++i) {
    // PriceAt allocates and grows as needed, so an arraySize beyond the current capacity can still
    // be written.
    Price& price = PriceAt(i);
    price.InsertCompact(s);
    if (price.AttachmentCount() > 0) withAttachments.push_back(static_cast<uint8_t>(i));
  }
  s.Insert("pricesWithBriskoCount", static_cast<uint8_t>(withAttachments.size()));
  for (uint8_t position : withAttachments) {
    s.Insert("pricesWithBrisko[static_cast<array_size_type>(i)]", position);
    // The qualified call writes just the base part with the attachments; the price's own fields
    // went out in InsertCompact. With three prices and attachments on the second alone, the tail
    // is count 1, position 1, then that list.
    prices.m_pArray[position].CoreClass::Stream(s, 1);
  }
}

void SeriesPrice::ExtractCompactPrices(ObjectStream& s) {
  uint8_t n = 0;
  s.Extract("arraySize", n);
  // Growing once for the full count spares PriceAt from growing step by step in the loop.
  if (prices.capacity < n) {
    AllocateIfNeeded();
    prices.Grow(n);
  }
  arraySize = n;
  // The form lists every attachment of these prices: those a reused price held before go.
  for (int32_t i = 0; i < n; ++i) {
    Price& price = PriceAt(i);
    // Qualified so that only the base part is cleared; ExtractCompact sets hasPrecision itself on
    // each path.
    price.CoreClass::Clear();
    price.ExtractCompact(s);
  }
  uint8_t count = 0;
  s.Extract("pricesWithBriskoCount", count);
  for (int i = 0; i < count; ++i) {
    uint8_t position = 0;
    s.Extract("pricesWithBrisko[static_cast<array_size_type>(i)]", position);
    PriceAt(position).CoreClass::Stream(s, 0);
  }
}

}  // namespace kx_core_ns
