// The server-protocol message classes in the envelope fuzz target: their registrations come with
// their sources; this unit stands in for the configuration store, which the stand-alone fuzz
// build does not link. The key-exchange setting is read from KX_FUZZ_ENHANCED_DH ("1": on).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/conn_req.h"
#include "messages/server/connect_reply.h"
#include "messages/server/dh_param.h"
#include "messages/server/login_accept_reply.h"
#include "messages/server/login_req.h"
#include "messages/server/process_info.h"
#include "messages/server/server_status_update.h"
#include "messages/server/status_pkt.h"
#include "messages/server/value_names.h"
#include "messages/trading/bof_rec.h"
#include "messages/trading/fill.h"
#include "messages/trading/order.h"
#include "messages/trading/order_start.h"
#include "messages/trading/order_status.h"
#include "stream/carriers.h"

namespace kx_core_ns {

const UseEnhancedDHParamSetting& GetUseEnhancedDHParam() {
  static const UseEnhancedDHParamSetting setting([] {
    const char* value = std::getenv("KX_FUZZ_ENHANCED_DH");
    return value && std::strcmp(value, "1") == 0;
  }());
  return setting;
}
void ResetUseEnhancedDHParam() {}

// Value names are written in text forms only, which the fuzz target never writes.
std::string ClientName(int32_t) { return {}; }
std::string ExchIdName(int32_t) { return {}; }
std::string ServiceName(int32_t) { return {}; }
std::string LoginTypeName(int32_t) { return {}; }

}  // namespace kx_core_ns

#ifdef KX_ENVELOPES_FUZZ_SEEDS
namespace {

kx_core_ns::Order SeedOrder() {
  kx_core_ns::Order order;
  order.order_qty = 10;
  order.limit_prc = 12345;
  order.buy_sell = 'B';
  order.m_firstSourceAppliedToOrder = 5;
  std::memcpy(order.m_attachedChars214, "ABC", 3);
  std::strcpy(order.m_attachedChars215, "XY");
  order.m_holdOrderFeatures = 2;
  std::strcpy(order.m_exchangeClearingAccount, "ACC");
  order.SetKXMGT("MBR", "GRP", "TRD");
  order.m_applicationID = KX_UUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  order.m_brokerIdentifier = 4;
  order.parents = {"p"};
  order.user_name = "user";
  order.m_attachedText150 = "t150";
  order.m_attachedText258 = "t258";
  order.m_identityRoutingTable.m_identityContainer = {{1, 2}};
  return order;
}

kx_core_ns::Fill SeedFill() {
  kx_core_ns::Fill fill;
  fill.SetTransactionNumber(-5);
  fill.long_qty = 3;
  fill.buy_sell = 'S';
  fill.m_attachedText150 = "t150";
  fill.m_attachedText245 = "t245";
  fill.m_attachedDate186 = {1, 2, 2026};
  fill.m_fillModificationUserData.m_attachedText145 = "who";
  fill.SetExchangeMGT("XM", "XG", "XT");
  return fill;
}

void SaveOrderAndFillSeeds(
    const std::function<void(const char*, kx_stream_ns::Streamable&)>& save) {
  using namespace kx_core_ns;
  Order order = SeedOrder();
  save("order_named", order);
  Fill fill = SeedFill();
  save("fill_named", fill);

  OrderStatus orderStatus;
  orderStatus.routed = SeedOrder();
  orderStatus.m_messageSource = 2;
  save("order_status_named", orderStatus);
  Giveup giveup;
  giveup.fill = SeedFill();
  save("giveup_named", giveup);

  BofRec record;
  record.SetPayload(&fill, true);
  record.m_recordType = 1;
  DownloadBofRecBlock records;
  records.m_batch.push_back(record);
  save("download_bofrec_block", records);
  DownloadOrderBlock orders;
  orders.m_batch.push_back(SeedOrder());
  save("download_order_block", orders);
  SAR_Order orderList(1);
  orderList.GetArray()[0] = SeedOrder();
  Reply withOrders;
  withOrders.SetPayload(&orderList, true);
  save("reply_orders", withOrders);

  OrderStart start;
  start.m_attachedValue207 = 7;
  save("order_start_named", start);
  BofPosInquiryReq inquiry;
  std::strcpy(inquiry.member_id, "MBR");
  save("bof_pos_inquiry_named", inquiry);
}

}  // namespace

// Fast forms of the message classes: `save` writes one object's fast form as the seed of that
// name.
void SaveMessageFastSeeds(const std::function<void(const char*, kx_stream_ns::Streamable&)>& save) {
  using namespace kx_core_ns;
  Order order = SeedOrder();
  save("order_fast", order);
  Fill fill = SeedFill();
  save("fill_fast", fill);
  FillStatus status;
  status.m_fill = SeedFill();
  std::strcpy(status.m_messageText, "ok");
  save("fill_status_fast", status);
  FillStart fillStart;
  fillStart.m_fillDownloadType = 3;
  save("fill_start_fast", fillStart);
  CrossOrder cross;
  cross.order1 = SeedOrder();
  cross.msgTxt = "x";
  save("cross_order_fast", cross);
}

// Seeds of the message classes, written with the envelope seeds: `save` writes one object as
// the seed of that name.
void SaveMessageSeeds(const std::function<void(const char*, kx_stream_ns::Streamable&)>& save) {
  using namespace kx_core_ns;

  StatusPKT status;
  status.status = 19;
  status.statusFlags = 8;
  status.nestedPackets.resize(2);
  status.nestedPackets[1].nestedPackets.resize(1);
  SAR_StatusPKT packets(2);
  packets.GetArray()[0] = status;
  Reply statusReply;
  statusReply.SetPayload(&packets, true);
  save("reply_status_packets", statusReply);

  SAR_ProcessInfo infos(1);
  std::strcpy(infos.GetArray()[0].szProcInfo, "velmserv");
  save("process_infos", infos);

  DHParam params;
  params.iPGParamsLen = 300;
  std::memset(params.szPGParams, 'A', 300);
  params.iPubKeyLen = 128;
  params.domainName = "d";
  Reply dhReply;
  dhReply.SetPayload(&params, true);
  dhReply.header.trnCode = 18551;
  save("reply_dh_param", dhReply);

  kx_connectivity_ns::LoginData login;
  std::strcpy(login.traderId, "TRADER");
  login.brokerIdentifier = 3;
  login.m_encryptedData = {std::string(20, 'x'), "y"};
  Request loginRequest;
  loginRequest.SetPayload(&login, true);
  loginRequest.header.trnCode = 10250;
  save("request_login", loginRequest);
  SAR_LoginReq logins(2);
  save("login_list", logins);

  ConnReq connect;
  connect.dhParamLen = 4;
  connect.dhKeyLen = 2;
  connect.capabilities.m_capabilities = {1, 7};
  save("conn_req", connect);
  ConnectReply reply;
  reply.replyText = "ok";
  reply.capabilities.m_capabilities = {2};
  reply.dhParamLen = 3;
  save("connect_reply", reply);
  LoginAcceptReply accept("welcome", "KEY", KX_UUID{});
  save("login_accept_reply", accept);
  ServerStatusUpdate update;
  update.accepted = 1;
  update.traderId = "T";
  save("server_status_update", update);

  // Orders, fills, order status, back-office records, start and synchronisation messages.
  SaveOrderAndFillSeeds(save);
}
#endif
