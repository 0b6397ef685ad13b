// Price bursts, series-price messages and lists: streaming, and the reuse of a burst's packets.
#include "messages/server/price_burst.h"

#include <algorithm>

#include "stream/array_members.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Streams bursts of series prices and lists of stored series prices, and keeps a burst's packets
// alive from one use to the next. usedCount marks how many leading entries of packets belong to
// the current burst, and the entries behind it are spares. Stream fills the held packets before it
// allocates more, and Clear empties the used ones and now and then gives spares back.
const PooledRegistration<PriceBurst> kRegisterBurst(PriceBurst::kClassCode, "PriceBurst");
const StreamableRegistration<SeriesPriceMsg> kRegisterMsg(SeriesPriceMsg::kClassCode,
                                                          "SeriesPriceMsg");
const StreamableRegistration<SAR_SeriesPricePSS> kRegisterSeriesPricePSSList(
    SAR_SeriesPricePSS::kClassCode, "SAR_SeriesPricePSS");
const PayloadCopyRegistration<SAR_SeriesPricePSS> kCopySeriesPricePSSList(
    SAR_SeriesPricePSS::kClassCode);

}  // namespace

PriceBurst::PriceBurst(const PriceBurst& other)
    : DoesNotSupportFasterNoKXLinkDLL<CoreClass>(other),
      usedCount(other.usedCount),
      trimCounter(other.trimCounter) {
  // The copy is deep and takes the spare packets too, so the copied usedCount and trimCounter fit
  // the new vector.
  packets.reserve(other.packets.size());
  for (const auto& p : other.packets) packets.push_back(std::make_unique<Packet>(*p));
}

PriceBurst& PriceBurst::operator=(const PriceBurst& other) {
  if (this == &other) return *this;
  // The packets are copied before this object changes, so an allocation that throws leaves the old
  // burst in place.
  PriceBurst copy(other);
  CoreClass::operator=(other);
  packets = std::move(copy.packets);
  usedCount = other.usedCount;
  trimCounter = other.trimCounter;
  return *this;
}

ObjectStream& PriceBurst::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  if (insert) {
    // Writing lowers usedCount to the packets held, so the count sent matches the number of
    // packets that follow it.
    usedCount = static_cast<uint32_t>(UsedPackets());
    s.InsertCompressed("buffer_size", usedCount);
    for (uint32_t i = 0; i < usedCount; ++i) s.InsertNamedObject("packets[i]", *packets[i]);
    return s;
  }
  s.ExtractCompressed("buffer_size", usedCount);
  // Every packet takes at least one byte: a count beyond the bytes left is refused before
  // packets are appended for it.
  const size_t left = BytesLeftBound(s);
  if (left != kUnknownBytesLeft && usedCount > left) {
    usedCount = 0;
    ThrowElementsBeyondEnd();
  }
  // usedCount already holds the new count here. With 10 packets held, a count of 12 reads 10 in
  // place and appends 2; a count of 4 reads 4 and leaves 6 as spares.
  const size_t reused = UsedPackets();
  for (size_t i = 0; i < reused; ++i) s.ExtractObject("packets[i]", *packets[i]);
  for (size_t i = reused; i < usedCount; ++i) {
    packets.push_back(std::make_unique<Packet>());
    s.ExtractObject("packets[i]", *packets.back());
  }
  return s;
}

void PriceBurst::Clear() {
  const size_t used = UsedPackets();
  for (size_t i = 0; i < used; ++i) packets[i]->GetObject()->Clear();
  const size_t n = packets.size();
  // With 40 packets and 9 used, 9 is below 10 and the clear counts as sparse; the 50th in a row
  // cuts the vector to 30. One fuller burst restarts the count. Below four packets n / 4 is 0, so
  // nothing is trimmed.
  if (used >= n / 4) {
    trimCounter = 0;
  } else if (++trimCounter >= kTrimAfterClears) {
    packets.resize(n * 3 / 4);
    trimCounter = 0;
  }
  usedCount = 0;
  CoreClass::Clear();
}

ObjectStream& SAR_SeriesPricePSS::Stream(ObjectStream& s, int insert) {
  if (insert) {
    Element* elements = GetArray();
    for (uint32_t i = 0; i < m_size; ++i) {
      Element& e = elements[i];
      // Both an element without a holder and a holder with neither object nor stored bytes get a
      // default price. A holder that has stored bytes is left as it is.
      if (!e.Get())
        e.Reset(new PriceBurst::Packet(new SeriesPrice()));
      else if (!e.Get()->m_object && !e.Get()->HasStoredBytes())
        e.Get()->SetObject(new SeriesPrice());
    }
  }
  return SAR_Array<Element>::Stream(s, insert);
}

ObjectStream& SeriesPriceMsg::Stream(ObjectStream& s, int insert) {
  SeriesPrice::Stream(s, insert);
  StreamMember(s, insert, "mRequestId", mRequestId, kCompressedAs<int64_t>);
  return s;
}

}  // namespace kx_core_ns
