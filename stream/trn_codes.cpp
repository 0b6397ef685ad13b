// Transaction codes: the constant table of code/name records (sorted by code) and the look-up of a
// code's name for log texts.
#include "stream/trn_codes.h"

#include <algorithm>
#include <iterator>

namespace kx_stream_ns {
namespace {

struct ByCode {
  bool operator()(const TrnCodeName& record, int32_t code) const { return record.code < code; }
  bool operator()(int32_t code, const TrnCodeName& record) const { return code < record.code; }
};

}  // namespace

std::string GetTrnCodeName(int32_t code) {
  auto [first, last] =
      std::equal_range(std::begin(TrnCodeNameTable), std::end(TrnCodeNameTable), code, ByCode{});
  for (auto it = first; it != last; ++it) {
    if (it->name != nullptr && it->name[0] != '\0') return it->name;
  }
  return {};
}

}  // namespace kx_stream_ns
