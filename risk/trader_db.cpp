// Trader-table entry and risk-file form: construction and their named and fast forms.
#include "risk/trader_db.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "risk/fast_list.h"

namespace kx_deprecated_core_ns {
namespace {

const kx_stream_ns::StreamableRegistration<TraderDB> kRegisterEntry(TraderDB::kClassCode,
                                                                    "TraderDB");
const kx_stream_ns::StreamableRegistration<TraderDBStream> kRegisterStream(
    TraderDBStream::kClassCode, "TraderDBStream");

}  // namespace

TraderDB::TraderDB(const LCTraderInfo& trader, const std::string& key) : stTrader(trader) {
  // The limit leaves room for a terminating zero in the 128-byte szTrader: a key of 127 characters
  // passes, one of 128 throws. The message quotes just the first 32 characters, so its length
  // stays bounded whatever the key's size.
  if (key.size() >= sizeof szTrader)
    throw std::length_error("trader key longer than 127 characters: " + key.substr(0, 32) + "...");
  // Copies no terminator: the array starts zero-filled, and the bytes after the key stay zero and
  // end it.
  std::memcpy(szTrader, key.data(), key.size());
  iIsModified = 1;
}

kx_stream_ns::ObjectStream& TraderDB::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The order of these calls is the layout: ExtractFaster must read in the same sequence, so a field
// added here has to be added there at the same place.
void TraderDB::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  stTrader.InsertFaster(c);
  InsertFastList(c, pstExchTraders);
  stCreditLimit.InsertFaster(c);
  InsertFastList(c, pstProdLimits);
  InsertFastList(c, pstStartingPositions);
}

void TraderDB::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  stTrader.ExtractFaster(c);
  ExtractFastList(c, pstExchTraders);
  stCreditLimit.ExtractFaster(c);
  ExtractFastList(c, pstProdLimits);
  ExtractFastList(c, pstStartingPositions);
}

TraderDBStream::TraderDBStream(int32_t version, const LCTraderInfo& trader, int32_t updateCounter,
                               const LCCreditLimit& credit,
                               const std::vector<LCExchTraderDb>& exchTraders,
                               const std::vector<LCProductLimitDb>& prodLimits)
    : m_LCTraderInfo(trader),
      m_CreditLimit(credit),
      m_vLCExchTraderDb(exchTraders),
      m_vLCProdLimitDb(prodLimits) {
  // Both counters are inherited from the block base, so they can't stand in the initializer list.
  // m_sodPositions has no parameter and starts empty.
  m_UpdateCtr = updateCounter;
  m_trdlimitversion = version;
}

// kMembers has no entry for m_sodPositions, so start-of-day positions don't pass through this
// form; the fast form carries them.
kx_stream_ns::ObjectStream& TraderDBStream::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

// The credit limit goes before the exchange traders here but after them in TraderDB, so the two
// fast layouts are not interchangeable.
void TraderDBStream::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  m_LCTraderInfo.InsertFaster(c);
  m_CreditLimit.InsertFaster(c);
  InsertFastList(c, m_vLCExchTraderDb);
  InsertFastList(c, m_vLCProdLimitDb);
  InsertFastList(c, m_sodPositions);
}

void TraderDBStream::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  m_LCTraderInfo.ExtractFaster(c);
  m_CreditLimit.ExtractFaster(c);
  ExtractFastList(c, m_vLCExchTraderDb);
  ExtractFastList(c, m_vLCProdLimitDb);
  ExtractFastList(c, m_sodPositions);
}

// Binary search, so the list must already be sorted by series; among equal series the first entry
// is returned. The iterator lasts only until the list reallocates or an erase reaches it.
std::vector<LCSodPositionDb>::iterator TLFindSodPosition(std::vector<LCSodPositionDb>& list,
                                                         const kx_core_ns::Position& position) {
  const auto it = std::lower_bound(list.begin(), list.end(), position.srs,
                                   [](const LCSodPositionDb& e, const kx_core_ns::SeriesID& srs) {
                                     return e.stPosition.srs < srs;
                                   });
  // lower_bound gives the first entry not below the series, which may be a larger one. With series
  // ordered as 10, 20, 30, a search for 20 stops at 20 and returns it; 25 stops at 30, and 25 < 30
  // turns that into end. The end test comes first because end can't be dereferenced.
  if (it == list.end() || position.srs < it->stPosition.srs) return list.end();
  return it;
}

}  // namespace kx_deprecated_core_ns
