// Small messages of the order and fill services that the server decodes but never builds: a
// member's fill-sequence request, an order server's synchronisation request, a bare integer, a
// server key with its bounds, an order-key notice (whose type decides which members follow) and
// records of date, time, address, trader and transaction code with their list.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sys/kx_date.h"
#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// Defines small order and fill messages as plain data holders with public fields, default values
// and a class code. For most of them a private kMembers list names the fields, and the Stream
// method walks that list to write or read them, so the list sets the order on the stream.
// OrderKeyMessage has no such list, because its type decides what follows. OrderFileTypes holds
// OrderFileType records by value, so copying the list copies the records too.
class FillSeqReq : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  // The same constant goes to the class identity and to the registrations, so the two cannot
  // disagree; changing it breaks exchange with peers that use the old code.
  static constexpr uint16_t kClassCode = 35;

  FillSeqReq() = default;
  FillSeqReq(const FillSeqReq&) = default;
  FillSeqReq& operator=(const FillSeqReq&) = default;
  ~FillSeqReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "FillSeqReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t seqNo = 0;
  // Zero-filled, so a text of up to 15 characters copied in stays terminated. One of 16 fills the
  // field and leaves no terminator, so readers must stop at the array size.
  char member[16] = {};

 private:
  // The list must stand below the fields it names, because the initializer of a static member sees
  // only what is declared above it.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("seqNo", &FillSeqReq::seqNo, kx_stream_ns::kPlain),
      kx_stream_ns::Member("member", &FillSeqReq::member, kx_stream_ns::kChars));
};

// Pairs an IPv4 address with a number that identify the requester.
class OrderSrvSyncReq : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 39;

  OrderSrvSyncReq() = default;
  OrderSrvSyncReq(const OrderSrvSyncReq&) = default;
  OrderSrvSyncReq& operator=(const OrderSrvSyncReq&) = default;
  ~OrderSrvSyncReq() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OrderSrvSyncReq")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // An in_addr holds its address in network byte order; the empty braces give 0.0.0.0.
  in_addr sender{};
  int32_t PID = 0;

 private:
  // The address is a struct and goes as nested, while PID is a bare integer and goes as plain.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("sender", &OrderSrvSyncReq::sender, kx_stream_ns::kNested),
      kx_stream_ns::Member("PID", &OrderSrvSyncReq::PID, kx_stream_ns::kPlain));
};

// Wraps one 32-bit number so that it can travel as a message with a class code of its own.
class Integer : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 43;

  Integer() = default;
  Integer(const Integer&) = default;
  Integer& operator=(const Integer&) = default;
  ~Integer() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Integer")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  int32_t i = 0;

 private:
  static constexpr auto kMembers =
      kx_stream_ns::MemberList(kx_stream_ns::Member("i", &Integer::i, kx_stream_ns::kPlain));
};

// Three fixed-size text fields with no pointers, so a copy is complete and shares nothing with its
// source.
class Key : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 59;

  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() override = default;

  KX_CLASS_IDENTITY(kClassCode, "Key")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  char ServerKey[16] = {};
  // Eight bytes hold seven characters and a terminator, or eight characters without one; the same
  // goes for HighBound.
  char LowBound[8] = {};
  char HighBound[8] = {};

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("ServerKey", &Key::ServerKey, kx_stream_ns::kChars),
      kx_stream_ns::Member("LowBound", &Key::LowBound, kx_stream_ns::kChars),
      kx_stream_ns::Member("HighBound", &Key::HighBound, kx_stream_ns::kChars));
};

// With no member list here, a new field has to be added by hand to Stream, in the branch for the
// types that carry it.
class OrderKeyMessage : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 325;
  // Type 1 carries only the type, type 2 the type, the retail flag and the key, every other
  // type the type and the retail flag.
  enum msgtype_t : int32_t {};

  OrderKeyMessage() = default;
  // The key is taken by value and moved in, which spares a second copy. It is kept whatever the
  // type: built with type 1, the object holds its key but streams the type alone.
  OrderKeyMessage(msgtype_t type, bool isRetail, std::string orderKey)
      : msgtype(type), retail(isRetail), key(std::move(orderKey)) {}
  OrderKeyMessage(const OrderKeyMessage&) = default;
  OrderKeyMessage& operator=(const OrderKeyMessage&) = default;
  ~OrderKeyMessage() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OrderKeyMessage")
  // The members the type carries; a read keeps the others as they were.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // The enum names no values, but its fixed int32_t base lets it hold any 32-bit number, so a type
  // unknown here survives a read. The default 3 is neither of the two special types.
  msgtype_t msgtype = msgtype_t{3};
  bool retail = false;
  std::string key;
};

// One record, usable as a message under its own code and as an element of OrderFileTypes.
class OrderFileType : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 335;

  OrderFileType() = default;
  OrderFileType(const OrderFileType&) = default;
  OrderFileType& operator=(const OrderFileType&) = default;
  ~OrderFileType() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OrderFileType")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string szTrader;
  kx_coreutils_ns::KXDate stDate{};
  kx_coreutils_ns::KXTime stTime{};
  in_addr stIP{};
  int32_t trnCode = 0;

 private:
  // The stream order differs from the declaration order: the date comes first, and the trader
  // declared at the top goes fourth.
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("stDate", &OrderFileType::stDate, kx_stream_ns::kNested),
      kx_stream_ns::Member("stTime", &OrderFileType::stTime, kx_stream_ns::kNested),
      kx_stream_ns::Member("stIP", &OrderFileType::stIP, kx_stream_ns::kNested),
      kx_stream_ns::Member("szTrader", &OrderFileType::szTrader, kx_stream_ns::kText),
      kx_stream_ns::Member("trnCode", &OrderFileType::trnCode, kx_stream_ns::kPlain));
};

// The list form of OrderFileType, with a class code of its own.
class OrderFileTypes : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 337;

  OrderFileTypes() = default;
  OrderFileTypes(const OrderFileTypes&) = default;
  OrderFileTypes& operator=(const OrderFileTypes&) = default;
  ~OrderFileTypes() override = default;

  KX_CLASS_IDENTITY(kClassCode, "OrderFileTypes")
  // "files": a count, then each record's members; a read replaces the vector.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // Starts empty and owns its records, so references into it end when a read replaces the
  // contents.
  std::vector<OrderFileType> files;

 private:
  static constexpr auto kMembers = kx_stream_ns::MemberList(
      kx_stream_ns::Member("files", &OrderFileTypes::files, kx_stream_ns::kSequence));
};

}  // namespace kx_core_ns
