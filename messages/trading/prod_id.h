// ProdID: one product of one exchange (exchange, product type, short symbol and the product
// groups it belongs to), the key of product-keyed maps; SAR_ProdID is its list.
//
// Every message class of messages/ is declared the same way:
// - its fixed fields in a block record `detail::<Class>BlockCopyableBase`, with static_asserts of
//   its size and of the offsets the fast form depends on (the fast form sends it as one copy);
// - one `kMembers` list of its named members in wire order, each a name, a field and an encoding
//   (stream/members.h); `Stream` streams the base part, then StreamMembers(s, insert, *this,
//   kMembers);
// - only the exceptional rules (attachments, counts, asymmetric reads) written out by hand around
//   the list, or as MemberRule entries at their place in it;
// - KX_CLASS_IDENTITY with its class code and name, and one StreamableRegistration in its .cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/block_copyable.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/sar_array.h"

namespace kx_core_ns {
namespace detail {

struct ProdIdBlockCopyableBase {
  int32_t srs_exch_id = 0;  // an "ExchIds" value
  int32_t prod_type = 0;
  char prod_chr[16] = {};  // NUL-terminated unless all 16 are used
};
static_assert(sizeof(ProdIdBlockCopyableBase) == 24);
static_assert(offsetof(ProdIdBlockCopyableBase, prod_type) == 4);
static_assert(offsetof(ProdIdBlockCopyableBase, prod_chr) == 8);

}  // namespace detail

class ProdID final : public CoreClass,
                     public kx_stream_ns::BlockCopyableExtension<detail::ProdIdBlockCopyableBase> {
 public:
  static constexpr uint16_t kClassCode = 153;
  using Block = kx_stream_ns::BlockCopyableExtension<detail::ProdIdBlockCopyableBase>;

  ProdID() = default;
  // The copy starts without extension bytes; assignment takes them.
  ProdID(const ProdID&) = default;
  ProdID& operator=(const ProdID&) = default;
  ~ProdID() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProdID")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  void ExtractFaster(FastExtractContext& c) override;
  void InsertFaster(FastInsertContext& c) override;

  // Exchange (signed), then product type (signed), then the characters as unsigned bytes; the
  // groups, attachments and extension bytes take no part.
  bool operator<(const ProdID& other) const;

  std::vector<int32_t> prod_group;  // AEnum_ProdGroups values

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs_exch_id", &ProdID::srs_exch_id, kx_stream_ns::kPlain),
      kx_stream_ns::Member("prod_type", &ProdID::prod_type, kx_stream_ns::kCompressed),
      kx_stream_ns::Member("prod_group", &ProdID::prod_group, kx_stream_ns::kSequence),
      kx_stream_ns::Member("prod_chr", &ProdID::prod_chr, kx_stream_ns::kChars));

 public:
  // Nested without attachments, the named write is an empty attachment list and the members:
  // it joins its owner's write runs.
  static constexpr auto kNamedWrite = kx_stream_ns::MemberList(
      kx_stream_ns::Constant<uint32_t{0}>("attachment", kx_stream_ns::kCompressed), kMembers);
  bool IsPlainNamedWrite() const { return AttachmentCount() == 0; }
  bool FinishPlainNamedRead() {
    ReadEmptyAttachmentList();
    return true;
  }
};

class SAR_ProdID : public SAR_Array<ProdID> {
 public:
  static constexpr uint16_t kClassCode = 115;
  explicit SAR_ProdID(uint32_t count = 50) : SAR_Array<ProdID>(count) {}
  ~SAR_ProdID() override = default;
  KX_CLASS_IDENTITY(kClassCode, "SAR_ProdID")
};

}  // namespace kx_core_ns
