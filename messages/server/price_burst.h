// Series prices as a price feed sends them: PriceBurst, a burst of series prices that is pooled
// and keeps its decoded prices and their buffers between bursts; SeriesPriceMsg, one series
// price with a request identifier; SAR_SeriesPricePSS, a list of stored series prices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "messages/trading/price.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/object_holders.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class PriceBurst : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 149;
  using Packet = kx_stream_ns::StoredStreamable<SeriesPrice>;
  // Consecutive clears with less than a quarter of the packets in use before a quarter of them
  // is given back.
  static constexpr int32_t kTrimAfterClears = 50;

  PriceBurst() = default;
  PriceBurst(const PriceBurst& other);
  PriceBurst& operator=(const PriceBurst& other);
  ~PriceBurst() override = default;

  KX_CLASS_IDENTITY(kClassCode, "PriceBurst")
  // "buffer_size", then that many packets. Reading reuses the packets held and appends more.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Clears the packets in use and sets the used count to 0, keeping the packets; after many
  // sparse bursts a quarter of them is given back.
  void Clear() override;

  // The used count bounded by the packets held.
  size_t UsedPackets() const { return std::min<size_t>(usedCount, packets.size()); }

  std::vector<std::unique_ptr<Packet>> packets;
  uint32_t usedCount = 0;
  int32_t trimCounter = 0;  // not sent
};

class SeriesPriceMsg : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<SeriesPrice> {
 public:
  static constexpr uint16_t kClassCode = 345;
  ~SeriesPriceMsg() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SeriesPriceMsg")
  // The series price, then "mRequestId" as a compressed 64-bit value.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t mRequestId = -1;
};

class SAR_SeriesPricePSS
    : public SAR_Array<
          kx_stream_ns::PointerStreamable<kx_stream_ns::StoredStreamable<SeriesPrice>>> {
 public:
  static constexpr uint16_t kClassCode = 113;
  using Element = kx_stream_ns::PointerStreamable<kx_stream_ns::StoredStreamable<SeriesPrice>>;
  explicit SAR_SeriesPricePSS(uint32_t count = 5) : SAR_Array<Element>(count) {}
  ~SAR_SeriesPricePSS() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_SeriesPricePSS")
  // Writing gives every element without a series price a default one first: an empty stored
  // holder writes nothing, which no reader could tell from a missing element.
  ObjectStream& Stream(ObjectStream& s, int insert) override;
};

}  // namespace kx_core_ns
