// Prices of a series: Price is one value with its precision, decimals and type character;
// SeriesPrice is the prices of one series at their positions in an array that is allocated on
// first use. To keep price messages small a SeriesPrice may abbreviate its series to the product
// and key, or to the key alone with a compact encoding of the prices.
#pragma once

#include <cstdint>

#include "messages/trading/series_id.h"
#include "stream/array_members.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

class Price : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 185;
  // The value of a price that is absent.
  static constexpr int32_t kNoPrice = static_cast<int32_t>(0xF0000000u);
  // The type character that announces a type above '7' carried in the precision's low byte.
  static constexpr char kEscapedType = '&';

  ~Price() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Price")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Drops the attachments and marks the precision as not meaningful.
  void Clear() override {
    CoreClass::Clear();
    hasPrecision = false;
  }

  // The compact form inside a SeriesPrice (no attachments).
  void InsertCompact(ObjectStream& s);
  void ExtractCompact(ObjectStream& s);

  char charId = 0;
  bool hasPrecision = true;
  int32_t decimals = 0;
  int32_t precision = 1;
  int32_t value = kNoPrice;
};

// The price array of a SeriesPrice and the number of prices in use.
struct LazyPriceArray {
  int32_t arraySize = 0;
  kx_stream_ns::GrowableArray<Price> prices;
};

class SeriesPrice : public kx_stream_ns::DoesNotSupportFaster<CoreClass>, public LazyPriceArray {
 public:
  static constexpr uint16_t kClassCode = 187;
  // The most prices the compact and valid-only forms can carry (positions travel as bytes).
  static constexpr int32_t kMaxBytePositions = 255;

  enum AbbreviateMode : int32_t {
    kWholeSeries = 0,
    kProductAndKey = 1,
    kProductCharsAndKey = 2,
    kCompactKey = 3,
  };

  SeriesPrice() = default;
  // Copies the series as far as the source's abbreviation sends it.
  SeriesPrice(const SeriesPrice& other);
  SeriesPrice& operator=(const SeriesPrice& other);
  ~SeriesPrice() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SeriesPrice")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // Resets the update sequence, clears the prices in use and drops the attachments; the series
  // and the number of prices stay.
  void Clear() override;

  // The price at `index`, the array grown to hold it.
  Price& PriceAt(int32_t index);

  SeriesID srs;
  int32_t updateSeq = 0;
  AbbreviateMode abbreviate = kWholeSeries;
  bool sendValidPricesOnly = false;

 private:
  void CopySeriesFrom(const SeriesPrice& other);
  void StreamSeries(ObjectStream& s, int insert);
  void InsertPrices(ObjectStream& s);
  void InsertCompactPrices(ObjectStream& s);
  void ExtractCompactPrices(ObjectStream& s);
  void AllocateIfNeeded();
};

}  // namespace kx_core_ns
