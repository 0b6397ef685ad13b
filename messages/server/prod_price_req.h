// Price subscriptions and price-feed notices: ProdPriceReq subscribes to the prices of a product
// or series, SrsPriceReq to those of one series (with enciphered credentials), ProdPriceStart
// starts a product's price download and ProdStatusTRN gives the status of a product's prices.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "messages/crypto/encrypted_data.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/series_id.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// Declares four messages that travel in named form: two subscription requests, a download start
// and a status notice. Each class pairs its data members with a private kMembers list, which its
// Stream walks after the base part for both reading and writing. A data member therefore takes
// part in streaming only if that list names it or one of its rules streams it. The class code ties
// each type to its registrations in the source file.
class ProdPriceReq : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  // Used by KX_CLASS_IDENTITY and by both registrations in the source file, so a change here
  // reaches all three.
  static constexpr uint16_t kClassCode = 15;
  ~ProdPriceReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProdPriceReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string networkId;
  in_addr address{};
  ProdID prod;
  SeriesID srs;
  // Sent like the other members in spite of its name, so dropping it from kMembers would change
  // the named form.
  int32_t m_reserved = 0;
  in_addr cltAddr{};
  // The exchange fields are fixed arrays that start as zeros, with room for 12, 4, 12 and 32
  // characters.
  char exchMember[12] = {};
  char exchGroup[4] = {};
  char exchTrader[12] = {};
  char exchPasswd[32] = {};
  // Both flags start as true, so a default-built request asks to subscribe.
  bool bSubscribe = true;
  bool bResubscribe = true;
  int32_t m_unsent[2] = {};  // kept and copied, never sent

 private:
  // "exchPasswd", shown as "********" in a text form.
  void StreamPassword(ObjectStream& s, int insert);
  // Writer and reader share this one list, so adding, removing or moving an entry changes the form
  // for both and affects peers that use the earlier layout.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("networkId", &ProdPriceReq::networkId, kx_stream_ns::kText),
      kx_stream_ns::Member("address", &ProdPriceReq::address, kx_stream_ns::kNested),
      kx_stream_ns::Member("prod", &ProdPriceReq::prod, kx_stream_ns::kNested),
      kx_stream_ns::Member("srs", &ProdPriceReq::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_reserved", &ProdPriceReq::m_reserved, kx_stream_ns::kPlain),
      kx_stream_ns::Member("cltAddr", &ProdPriceReq::cltAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("exchMember", &ProdPriceReq::exchMember, kx_stream_ns::kChars),
      kx_stream_ns::Member("exchGroup", &ProdPriceReq::exchGroup, kx_stream_ns::kChars),
      kx_stream_ns::Member("exchTrader", &ProdPriceReq::exchTrader, kx_stream_ns::kChars),
      kx_stream_ns::MemberRule(&ProdPriceReq::StreamPassword),
      kx_stream_ns::Member("bSubscribe", &ProdPriceReq::bSubscribe, kx_stream_ns::kPlain),
      kx_stream_ns::Member("bResubscribe", &ProdPriceReq::bResubscribe, kx_stream_ns::kPlain));
};

// A subscription request for one series. It derives from EncryptedData, so it carries enciphered
// blocks ahead of its own members, and it has no product or resubscribe flag.
class SrsPriceReq : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<EncryptedData> {
 public:
  static constexpr uint16_t kClassCode = 17;
  ~SrsPriceReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "SrsPriceReq")
  // The enciphered blocks first, then the members.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // The series is the only instrument key here, whereas ProdPriceReq carries a product as well.
  SeriesID srs;
  int32_t m_reserved = 0;
  in_addr srvAddr{};
  in_addr cltAddr{};
  char exchMember[12] = {};
  char exchGroup[4] = {};
  char exchTrader[12] = {};
  char exchPasswd[32] = {};
  bool bSubscribe = true;
  // Declared and sent last, while ProdPriceReq sends its networkId first, so the two lists are not
  // interchangeable.
  std::string networkId;

 private:
  // "exchPasswd", shown as "********" in a text form.
  void StreamPassword(ObjectStream& s, int insert);
  // exchPasswd goes through a rule at its place between exchTrader and bSubscribe, which keeps it
  // out of the plain character entries.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("srs", &SrsPriceReq::srs, kx_stream_ns::kNested),
      kx_stream_ns::Member("m_reserved", &SrsPriceReq::m_reserved, kx_stream_ns::kPlain),
      kx_stream_ns::Member("srvAddr", &SrsPriceReq::srvAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("cltAddr", &SrsPriceReq::cltAddr, kx_stream_ns::kNested),
      kx_stream_ns::Member("exchMember", &SrsPriceReq::exchMember, kx_stream_ns::kChars),
      kx_stream_ns::Member("exchGroup", &SrsPriceReq::exchGroup, kx_stream_ns::kChars),
      kx_stream_ns::Member("exchTrader", &SrsPriceReq::exchTrader, kx_stream_ns::kChars),
      kx_stream_ns::MemberRule(&SrsPriceReq::StreamPassword),
      kx_stream_ns::Member("bSubscribe", &SrsPriceReq::bSubscribe, kx_stream_ns::kPlain),
      kx_stream_ns::Member("networkId", &SrsPriceReq::networkId, kx_stream_ns::kText));
};

// Announces a product's price download with two counts, both 0 by default, followed by the product
// they refer to.
class ProdPriceStart : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 71;
  ~ProdPriceStart() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProdPriceStart")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t nContracts = 0;
  int32_t nPackets = 0;
  ProdID prod;

 private:
  // The two counts go before the product, and a reader relies on the same list.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("nContracts", &ProdPriceStart::nContracts, kx_stream_ns::kPlain),
      kx_stream_ns::Member("nPackets", &ProdPriceStart::nPackets, kx_stream_ns::kPlain),
      kx_stream_ns::Member("prod", &ProdPriceStart::prod, kx_stream_ns::kNested));
};

// Pairs a product with one status value.
class ProdStatusTRN : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 73;
  ~ProdStatusTRN() override = default;

  KX_CLASS_IDENTITY(kClassCode, "ProdStatusTRN")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  ProdID prod;
  // Sent as a plain number with no table of names, unlike the status of ServerStatusUpdate.
  uint32_t status = 0;  // an AEnum_ProdStatusIDs value

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("prod", &ProdStatusTRN::prod, kx_stream_ns::kNested),
      kx_stream_ns::Member("status", &ProdStatusTRN::status, kx_stream_ns::kPlain));
};

}  // namespace kx_core_ns
