// Legs of a combination series: Leg refers to a series it does not own and only writes itself;
// FullLeg owns its series and travels both ways; FullLegList is the legs of one combination
// with its combination code. DeleteInfo describes the deletion of an order.
//
// A leg may carry its own strike: when it differs from the series' strike, the named form sends
// the leg's strike as the series' "strike" and the series' own one as attachment 181.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/trading/series_id.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct FullLegListBlockCopyableBase {
  int32_t flags = 0;
  int16_t cmbType = 500;  // a SeriesCombCodesEnum value
  uint8_t reserved[2] = {};
};
static_assert(sizeof(FullLegListBlockCopyableBase) == 8);
static_assert(offsetof(FullLegListBlockCopyableBase, cmbType) == 4);

}  // namespace detail

class Leg : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 171;
  static constexpr int16_t kSeriesStrikeKey = 181;
  // A leg strike that takes the series' strike.
  static constexpr int32_t kSeriesStrike = static_cast<int32_t>(0xF0000000u);

  struct SeriesIDNullDeleter {
    void operator()(SeriesID*) const {}
  };

  ~Leg() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Leg")
  // Writes the leg; a Leg asked to read does nothing.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Refers to `series` without owning it; a sentinel leg strike takes the series' strike.
  void SetSeries(SeriesID& series);

  int32_t qtyRatio = 1;
  std::shared_ptr<SeriesID> seriesRef;
  int32_t legStrike = 0;

 protected:
  Leg() = default;
  Leg(const Leg&) = default;
  Leg& operator=(const Leg&) = default;

  void WriteLeg(ObjectStream& s);
};

class FullLeg : public Leg, public kx_stream_ns::EmptyBlockCopyableExtension {
 public:
  using Block = kx_stream_ns::EmptyBlockCopyableExtension;

  FullLeg() { SetSeries(srs); }
  // Copies the leg strike; the copy has no extension bytes and refers to its own series.
  FullLeg(const FullLeg& other);
  // Keeps this leg's strike and extension bytes.
  FullLeg& operator=(const FullLeg& other);
  ~FullLeg() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FullLeg")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  SeriesID srs;
};

class FullLegList
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::FullLegListBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 173;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::FullLegListBlockCopyableBase>;

  FullLegList() = default;
  FullLegList(const FullLegList&) = default;
  FullLegList& operator=(const FullLegList&) = default;
  ~FullLegList() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FullLegList")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // The block back to its defaults (flags 0, cmbType 500).
  void ClearBlock() { Block::Block() = detail::FullLegListBlockCopyableBase{}; }

  std::vector<FullLeg> legList;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("cmbType", &FullLegList::cmbType, kx_stream_ns::kPlainAs<int32_t>),
      kx_stream_ns::Member("flags", &FullLegList::flags, kx_stream_ns::kPlain),
      kx_stream_ns::Member("legList", &FullLegList::legList, kx_stream_ns::kSequence));
};

class DeleteInfo : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 277;
  ~DeleteInfo() override = default;

  KX_CLASS_IDENTITY(kClassCode, "DeleteInfo")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t policy = 0;  // an AEnum_DeletePolicies value
  uint64_t orderNo = 0;
  char SiteOrderKey[13] = {};
  std::string trans_id;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("policy", &DeleteInfo::policy, kx_stream_ns::kPlain),
      kx_stream_ns::Member("orderNo", &DeleteInfo::orderNo, kx_stream_ns::kPlain),
      kx_stream_ns::Member("SiteOrderKey", &DeleteInfo::SiteOrderKey, kx_stream_ns::kChars),
      kx_stream_ns::Member("trans_id", &DeleteInfo::trans_id, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
