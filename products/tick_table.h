// Tick tables as they travel: one band (Tick), a named table of up to 20 bands (TickTable) and a
// list of tables (SAR_TickTablePS). None has a fast form.
#pragma once

#include <cstdint>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {

class Tick : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 225;
  ~Tick() override = default;
  KX_CLASS_IDENTITY(kClassCode, "Tick")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t iPrice = 0;  // boundary price of the band
  int32_t iTicks = 0;  // tick size of the band

 private:
  static constexpr auto kMembers =
      kx_stream_ns::MemberList(kx_stream_ns::Member("iPrice", &Tick::iPrice, kx_stream_ns::kPlain),
                               kx_stream_ns::Member("iTicks", &Tick::iTicks, kx_stream_ns::kPlain));
};

class TickTable : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 227;
  static constexpr int kMaxBands = 20;
  ~TickTable() override = default;
  KX_CLASS_IDENTITY(kClassCode, "TickTable")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  char szName[16] = {};  // NUL-terminated, at most 15 characters
  int32_t iNumEntries = 0;
  Tick pTickItem[kMaxBands];  // all 20 travel, those beyond the count included

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("szName", &TickTable::szName, kx_stream_ns::kChars),
      kx_stream_ns::Member("iNumEntries", &TickTable::iNumEntries, kx_stream_ns::kPlain),
      kx_stream_ns::Member("pTickItem", &TickTable::pTickItem, kx_stream_ns::kElements));
};

// Holds its tables by value; each element streams as a TickTable.
class SAR_TickTablePS : public SAR_Array<TickTable> {
 public:
  static constexpr uint16_t kClassCode = 515;
  explicit SAR_TickTablePS(uint32_t count = 0) : SAR_Array<TickTable>(count) {}
  ~SAR_TickTablePS() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_TickTablePS")
};

}  // namespace kx_core_ns
