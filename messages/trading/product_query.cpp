// Product query: its named form.
#include "messages/trading/product_query.h"

namespace kx_core_ns {
namespace {

// Registers the product query by class code and streams it by name, base part first and then the
// member list, in the same order both ways.
const kx_stream_ns::StreamableRegistration<ProductQuery> kRegisterQuery(ProductQuery::kClassCode,
                                                                        "ProductQuery");

}  // namespace

kx_stream_ns::ObjectStream& ProductQuery::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
