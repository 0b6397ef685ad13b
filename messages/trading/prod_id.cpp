// Product identity: its order, and its named and fast forms.
#include "messages/trading/prod_id.h"

#include <algorithm>
#include <cstring>

#include "stream/payload_copy.h"
#include "stream/raw_form.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {

// Nested in an owner, its usual shape is written and read in the owner's runs.
static_assert(kx_stream_ns::NamedReadForm<ProdID>);
namespace {

// Orders products for use as map keys and converts them to and from the named and fast forms. Both
// forms start with the base part; the fast one then sends the fixed fields as one block and the
// groups after it.
const kx_stream_ns::StreamableRegistration<ProdID> kRegisterProdID(ProdID::kClassCode, "ProdID");
const kx_stream_ns::StreamableRegistration<SAR_ProdID> kRegisterProdIDList(SAR_ProdID::kClassCode,
                                                                           "SAR_ProdID");
const kx_core_ns::PayloadCopyRegistration<SAR_ProdID> kCopyProdIDList(SAR_ProdID::kClassCode);

}  // namespace

bool ProdID::operator<(const ProdID& other) const {
  if (srs_exch_id != other.srs_exch_id) return srs_exch_id < other.srs_exch_id;
  if (prod_type != other.prod_type) return prod_type < other.prod_type;
  // The bound matters because a 16-character symbol has no terminator. Characters after a NUL are
  // ignored, so products that differ only there are the same key.
  return std::strncmp(prod_chr, other.prod_chr, sizeof prod_chr) < 0;
}

kx_stream_ns::ObjectStream& ProdID::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

void ProdID::InsertFaster(FastInsertContext& c) {
  CoreClass::InsertFaster(c);
  Block::InsertBlockFaster(c);
  // The groups are a vector outside the fixed block, so they need their own step, in the same
  // place when extracting.
  kx_stream_ns::InsertFastVector32(c.buffer, prod_group);
}

void ProdID::ExtractFaster(FastExtractContext& c) {
  CoreClass::ExtractFaster(c);
  Block::ExtractBlockFaster(c);
  kx_stream_ns::ExtractFastVector32(c.buffer, prod_group);
}

}  // namespace kx_core_ns
