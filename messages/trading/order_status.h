// OrderStatus: a routed order with a message text and the source of the status message; Giveup:
// the give-up or take-up of a fill between clearing members. Neither has a fast form.
#pragma once

#include <cstdint>

#include "messages/trading/fill.h"
#include "messages/trading/order.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// Declares two messages that travel in the named form alone, both built on CoreClass through
// DoesNotSupportFaster. Each keeps a constexpr kMembers list that Stream walks after the core
// part, so the sequence of the list is the sequence of the named form. Each also embeds a whole
// order or fill, streamed as a nested object.
class OrderStatus : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 179;
  static constexpr int16_t kMessageSourceKey = 244;

  // Needed because declaring a copy constructor removes the implicit default one. The declared
  // copies also suppress implicit moves, so std::move on an OrderStatus copies it.
  OrderStatus() = default;
  OrderStatus(const OrderStatus&) = default;
  OrderStatus& operator=(const OrderStatus&) = default;
  ~OrderStatus() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OrderStatus")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  Order routed;
  char msgTxt[128] = {};
  // Left out of kMembers because Stream carries it as an attachment; listing it there too would
  // send it twice.
  uint32_t m_messageSource = 0;  // an AEnum_OrderStatusMessageSource value, attachment 244

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("routed", &OrderStatus::routed, kx_stream_ns::kNested),
      kx_stream_ns::Member("msgTxt", &OrderStatus::msgTxt, kx_stream_ns::kChars));
};

class Giveup : public kx_stream_ns::DoesNotSupportFaster<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 181;

  Giveup() = default;
  Giveup(const Giveup&) = default;
  Giveup& operator=(const Giveup&) = default;
  ~Giveup() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Giveup")
  ObjectStream& Stream(ObjectStream& s, int insert) override {
    CoreClass::Stream(s, insert);
    StreamMembers(s, insert, *this, kMembers);
    return s;
  }

  // A new Giveup starts at 900, so that is what gets written unless the caller sets another code.
  int32_t trans_code = 900;  // an AEnum_GiveupTransCodes value
  int32_t res_code = 0;
  char giveup_mbr[12] = {};
  char takeup_mbr[12] = {};
  Fill fill;

 private:
  // A field missing from this list is neither written nor read by Stream.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("trans_code", &Giveup::trans_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("res_code", &Giveup::res_code, kx_stream_ns::kPlain),
      kx_stream_ns::Member("giveup_mbr", &Giveup::giveup_mbr, kx_stream_ns::kChars),
      kx_stream_ns::Member("takeup_mbr", &Giveup::takeup_mbr, kx_stream_ns::kChars),
      kx_stream_ns::Member("fill", &Giveup::fill, kx_stream_ns::kNested));
};

}  // namespace kx_core_ns
