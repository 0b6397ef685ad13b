// Legs, leg lists and order-deletion records: copying, the leg strike and their named and fast
// forms.
#include "messages/trading/leg.h"

#include <algorithm>
#include <stdexcept>

#include "stream/payload_copy.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using namespace kx_stream_ns;

// Leg has no registration of its own. FullLeg inherits its kClassCode, 171, so both classes share
// one code and it is registered to the class that can read.
const StreamableRegistration<FullLeg> kRegisterFullLeg(FullLeg::kClassCode, "FullLeg");
const StreamableRegistration<FullLegList> kRegisterFullLegList(FullLegList::kClassCode,
                                                               "FullLegList");
const kx_core_ns::PayloadCopyRegistration<FullLegList> kCopyFullLegList(FullLegList::kClassCode);
const StreamableRegistration<DeleteInfo> kRegisterDeleteInfo(DeleteInfo::kClassCode, "DeleteInfo");

}  // namespace

void Leg::SetSeries(SeriesID& series) {
  // The deleter does nothing, so this pointer does not keep the series alive: the series must
  // outlive the leg, or the leg must be pointed elsewhere first.
  seriesRef = std::shared_ptr<SeriesID>(&series, SeriesIDNullDeleter{});
  if (legStrike == kSeriesStrike) legStrike = series.strike;
}

ObjectStream& Leg::Stream(ObjectStream& s, int insert) {
  if (insert == 1) WriteLeg(s);
  return s;
}

void Leg::WriteLeg(ObjectStream& s) {
  if (!seriesRef) throw std::logic_error("Leg: no series to write");
  SeriesID& series = *seriesRef;
  {
    // The series' own strike rides in 181 only while the leg part is written.
    struct Remove {
      Leg& leg;
      bool set;
      // Done in a destructor so that 181 also leaves the leg when CoreClass::Stream throws.
      ~Remove() {
        if (set) leg.RemoveAttachment(kSeriesStrikeKey);
      }
    } remove{*this, legStrike != series.strike};
    // With a leg strike of 105 and a series strike of 100, 181 carries 100 and the series goes out
    // below with 105. With equal strikes no attachment is added.
    if (remove.set) {
      bool stored = false;
      SetAttachmentValue(kSeriesStrikeKey, series.strike, stored);
    }
    CoreClass::Stream(s, 1);
  }
  StreamMember(s, 1, "qtyRatio", qtyRatio, kPlain);
  series.Stream(s, 1, legStrike);
}

FullLeg::FullLeg(const FullLeg& other) : Leg(other), Block(other), srs(other.srs) {
  SetSeries(srs);
}

FullLeg& FullLeg::operator=(const FullLeg& other) {
  if (this == &other) return *this;
  // CoreClass's assignment, not Leg's: Leg's would also copy legStrike and a seriesRef that points
  // into the other leg.
  CoreClass::operator=(other);
  qtyRatio = other.qtyRatio;
  srs = other.srs;
  SetSeries(srs);
  return *this;
}

ObjectStream& FullLeg::Stream(ObjectStream& s, int insert) {
  if (insert == 1) {
    WriteLeg(s);
    return s;
  }
  CoreClass::Stream(s, insert);
  StreamMember(s, insert, "qtyRatio", qtyRatio, kPlain);
  StreamMember(s, insert, "srs", srs, kNested);
  // The strike just read is the leg's, so it must be saved before 181 overwrites it. Reading 105
  // with 181 holding 100 gives legStrike 105 and srs.strike 100; without 181 both stay 105.
  legStrike = srs.strike;
  int32_t seriesStrike = 0;
  if (GetAttachmentValue(kSeriesStrikeKey, seriesStrike, true)) srs.strike = seriesStrike;
  RemoveAttachment(kSeriesStrikeKey);  // also an empty or undecodable one
  SetSeries(srs);
  return s;
}

void FullLeg::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  PutRaw32(c.buffer, static_cast<uint32_t>(qtyRatio));
  // The fast form has a place for the leg strike beside the series, so it needs no attachment 181.
  PutRaw32(c.buffer, static_cast<uint32_t>(legStrike));
  srs.InsertFaster(c);
}

void FullLeg::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  qtyRatio = static_cast<int32_t>(GetRaw32(c.buffer));
  legStrike = static_cast<int32_t>(GetRaw32(c.buffer));
  srs.ExtractFaster(c);
}

ObjectStream& FullLegList::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void FullLegList::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  if (legList.size() > UINT16_MAX)
    throw StreamOverflow("a leg list of " + std::to_string(legList.size()) +
                         " legs does not fit its 16-bit count");
  PutRaw16(c.buffer, static_cast<uint16_t>(legList.size()));
  for (FullLeg& leg : legList) leg.InsertFaster(c);
}

void FullLegList::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  const uint16_t count = GetRaw16(c.buffer);
  legList.clear();
  // The count comes from the stream, so the reservation is capped by what the buffer still holds:
  // a count of 60000 with 40 left reserves 40. Should the vector grow later, FullLeg's copy
  // constructor points the moved legs at their own series.
  legList.reserve(std::min<size_t>(count, c.buffer.Remaining()));
  for (uint16_t i = 0; i < count; ++i) legList.emplace_back().ExtractFaster(c);
}

ObjectStream& DeleteInfo::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
