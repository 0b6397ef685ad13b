// The fast form of a list of records: a 16-bit element count, then each element's fast form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "stream/raw_form.h"
#include "stream/streamable.h"

namespace kx_deprecated_core_ns {

// A list longer than the 16-bit count can say is refused rather than sent with a wrong count.
template <typename T>
void InsertFastList(kx_stream_ns::FastInsertContext& c, std::vector<T>& list) {
  if (list.size() > std::numeric_limits<uint16_t>::max())
    throw std::length_error("list of more than 65535 elements in the fast form");
  kx_stream_ns::PutRaw16(c.buffer, static_cast<uint16_t>(list.size()));
  for (T& element : list) element.InsertFaster(c);
}

template <typename T>
void ExtractFastList(kx_stream_ns::FastExtractContext& c, std::vector<T>& list) {
  list.clear();
  const uint16_t count = kx_stream_ns::GetRaw16(c.buffer);
  // Every element takes at least its 2-byte block length: no more is reserved than can follow.
  list.reserve(std::min<size_t>(count, c.buffer.Remaining() / 2));
  for (uint16_t i = 0; i < count; ++i) list.emplace_back().ExtractFaster(c);
}

}  // namespace kx_deprecated_core_ns
