// SeriesCreateReq: asks for a new series made of a list of legs, on behalf of the trader its
// routing part names. Two short exchange codes and a text added after the first layout travel
// as attachments 214, 215 and 147 on the named path; the fast form carries the codes in its
// block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/trading/leg.h"
#include "messages/trading/routing_data.h"
#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {
namespace detail {

struct SeriesCreateReqBlockCopyableBase {
  char extCode3[3] = {};  // not NUL-terminated
  char extCode4[4] = {};  // not NUL-terminated
};
static_assert(sizeof(SeriesCreateReqBlockCopyableBase) == 7);
static_assert(offsetof(SeriesCreateReqBlockCopyableBase, extCode4) == 3);

}  // namespace detail

class SeriesCreateReq
    : public CoreClass,
      public kx_stream_ns::BlockCopyableExtension<detail::SeriesCreateReqBlockCopyableBase>,
      public RoutingData {
 public:
  static constexpr uint16_t kClassCode = 41;
  static constexpr int16_t kExtTextKey = 147;
  static constexpr int16_t kExtCode3Key = 214;
  static constexpr int16_t kExtCode4Key = 215;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::SeriesCreateReqBlockCopyableBase>;
  using ObjectStream = kx_stream_ns::ObjectStream;

  SeriesCreateReq() = default;
  // The copy starts without the extension bytes of its blocks; assignment takes them.
  SeriesCreateReq(const SeriesCreateReq&) = default;
  SeriesCreateReq& operator=(const SeriesCreateReq&) = default;
  ~SeriesCreateReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SeriesCreateReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  FullLegList legs;
  std::string extText;  // carried as attachment 147

 private:
  // Moves attachment 147 into extText after a read.
  void TakeExtText();
};

}  // namespace kx_core_ns
