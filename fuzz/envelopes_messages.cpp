// The message classes in the envelope fuzz target: their registrations come with their sources,
// which the lists below link into the program; this unit stands in for the configuration store,
// which the stand-alone fuzz build does not link. The key-exchange setting is read from
// KX_FUZZ_ENHANCED_DH ("1": on).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "core/hooks/core_hooks.h"
#include "core/hooks/setting_seam.h"
#include "core/host/kx_version.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/account.h"
#include "messages/server/conn_req.h"
#include "messages/server/connect_reply.h"
#include "messages/server/core_diag.h"
#include "messages/server/curr_tbl_reply.h"
#include "messages/server/data_stream_messages.h"
#include "messages/server/dh_param.h"
#include "messages/server/email_alert.h"
#include "messages/server/file_download_messages.h"
#include "messages/server/kxqap_message.h"
#include "messages/server/leg_download.h"
#include "messages/server/log_file_messages.h"
#include "messages/server/login_accept_reply.h"
#include "messages/server/login_req.h"
#include "messages/server/opaque_data_message.h"
#include "messages/server/order_service_messages.h"
#include "messages/server/price_burst.h"
#include "messages/server/process_info.h"
#include "messages/server/prod_price_req.h"
#include "messages/server/series_create_req.h"
#include "messages/server/server_status_update.h"
#include "messages/server/status_pkt.h"
#include "messages/server/status_updates.h"
#include "messages/server/trn_ack.h"
#include "messages/server/value_names.h"
#include "messages/trading/bof_rec.h"
#include "messages/trading/core_user.h"
#include "messages/trading/fill.h"
#include "messages/trading/leg.h"
#include "messages/trading/net_position.h"
#include "messages/trading/order.h"
#include "messages/trading/order_start.h"
#include "messages/trading/order_status.h"
#include "messages/trading/price.h"
#include "messages/trading/product_query.h"
#include "messages/trading/quotes.h"
#include "messages/trading/rfqc.h"
#include "products/prod_tbl_reply.h"
#include "products/tick_table.h"
#include "stream/binary_data.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"

namespace kx_core_ns {

// The variable is read once, on the first call, and the result is kept for the life of the
// process; changing the environment later has no effect. The lambda is called on the spot, so the
// setting is built from its bool result.
const UseEnhancedDHParamSetting& GetUseEnhancedDHParam() {
  static const UseEnhancedDHParamSetting setting([] {
    const char* value = std::getenv("KX_FUZZ_ENHANCED_DH");
    // The null test must come first, since strcmp may not be given a null pointer. An unset
    // variable and any text other than exactly "1", such as "true" or "01", mean off.
    return value && std::strcmp(value, "1") == 0;
  }());
  return setting;
}
// Does nothing, so a caller that resets the setting still gets the value read at the first call.
void ResetUseEnhancedDHParam() {}

// Value names are written in text forms only, which the fuzz target never writes.
std::string ClientName(int32_t) { return {}; }
std::string ExchIdName(int32_t) { return {}; }
std::string ServiceName(int32_t) { return {}; }
std::string LoginTypeName(int32_t) { return {}; }

}  // namespace kx_core_ns

namespace {

// Naming a class here links its unit, and so its registration, into the program (a static
// library's unit that nothing names is left out and its class would not decode); a class the
// registry cannot make stops the target at its first input.
template <typename... T>
void RequireRegistered() {
  auto& registry = kx_stream_ns::ClassRegistry::Instance();
  // Each class is built once as a temporary, so each must have a default constructor. Binding it
  // to a Streamable reference avoids slicing, and the type is passed separately so that the
  // message can name T. The fold expression below makes the calls from left to right, so the first
  // unregistered class in a list is the one reported.
  auto check = [&](kx_stream_ns::Streamable&& object, const std::type_info& type) {
    if (registry.Find(object.GetVerClsId())) return;
    std::fprintf(stderr, "envelope fuzz: class %s is not registered\n", type.name());
    // Stopping here makes a missing registration visible. Without it, inputs of that class would
    // merely be refused and the target would appear to run normally.
    std::abort();
  };
  (check(T(), typeid(T)), ...);
}

}  // namespace

// Every message class that the target decodes, by feature.
void RequireMessageClasses() {
  // Whether or not the libraries bring the configuration store's facade, which installs itself at
  // start, the target reads every setting as unset.
  kx_coreutils_ns::SetConfigReadHooks({});
  // The settings are cleared before the checks below, because those already build an object of
  // each listed class and its constructor should meet the same unset settings as the later
  // decoding.
  kx_core_ns::SetSettingFunctions({});
  kx_core_ns::SetExchangeNameLookup({});
  using namespace kx_core_ns;
  // A class added to the target needs an entry in one of these lists. To have its copying tested
  // as well, it must also be entered in CopyOfPriceMessage or in the EncodeAssigned chains of the
  // other unit.
  RequireRegistered<StatusPKT, SAR_StatusPKT, ProcessInfo, SAR_ProcessInfo, DHParam,
                    kx_connectivity_ns::LoginData, SAR_LoginReq, ConnReq, ConnectReply,
                    LoginAcceptReply, ServerStatusUpdate>();
  // Products and tick tables.
  RequireRegistered<Tick, TickTable, SAR_TickTablePS, ProdTblData, ProdTblReply,
                    SAR_ProdTblReply>();
  // Quotes, requests for quote, the core user model and the small server-protocol messages.
  RequireRegistered<SnglQuote, Quote, MassQuote, QReply, RFQC, RFQCRes, CLogin, CAccount, CProduct,
                    CCoreUser, LogFileReq, LogFileReply, Account, SAR_Account, CurrTblReply,
                    SAR_CurrTblReply, EmailAlert, ExchangeStatus, WanStatusReply,
                    SAR_WanStatusReply, TimeUpdate, KeepAlive, FillSeqReq, OrderSrvSyncReq, Integer,
                    Key, OrderKeyMessage, OrderFileType, OrderFileTypes, CoreDiag,
                    FileDownloadRequest, FileDownloadStartReply, FileDownloadDataReply,
                    FileDownloadEndReply, FileDownloadRejectReply>();
  // Data streams.
  RequireRegistered<
      kx_datastream_ns::DataStreamSetupRequest, kx_datastream_ns::DataStreamSetupResponse,
      datastream_internal_ns::DataStreamData, datastream_internal_ns::DataStreamAck>();
  // Orders, fills, order status, back-office records, start and synchronisation messages.
  RequireRegistered<Order, SAR_Order, Fill, FillModificationUserData, FillStatus, OrderStatus,
                    Giveup, BofRec, SAR_BofRec, DownloadOrderBlock, DownloadBofRecBlock, OrderStart,
                    FillStart, FillSeqReqWithKey, FillSyncComplete, OrderReq, BofPosInquiryReq,
                    CrossOrder>();
  // Legs, prices, product queries and their protocol messages.
  RequireRegistered<FullLeg, FullLegList, DeleteInfo, Price, SeriesPrice, ProductQuery,
                    NetPositionFilter, NetPosition, NetPositionList, ProdPriceReq, SrsPriceReq,
                    ProdPriceStart, ProdStatusTRN, SAR_SeriesPricePSS, PriceBurst, SeriesPriceMsg,
                    LegDownload, SpreadType, NetPositionReply, TrnACK, SeriesCreateReq,
                    KXQAPAggregant, KXQAPMessage, OpaqueDataMessage>();
  // The blocks of the file transfer.
  RequireRegistered<BinaryData>();
}

// ---- Legs, prices, product queries and their protocol messages ----
namespace {

using kx_stream_ns::Streamable;

// A copy of a decoded T (by assignment, or for a leg, whose assignment keeps its own strike, by
// copy construction); null for another class, a derived one included.
template <typename T>
std::unique_ptr<Streamable> CopyOf(const Streamable& object) {
  // The exact type is compared, not the base relation that dynamic_cast would accept.
  // SeriesPriceMsg, for instance, has a SeriesPrice part: treated as a SeriesPrice, its copy would
  // lose mRequestId and write other bytes.
  if (typeid(object) != typeid(T)) return nullptr;
  // The test above has established the exact type, so the unchecked cast is valid.
  const auto& read = static_cast<const T&>(object);
  // The branch not taken is discarded at compile time, so T needs only the operations of its own
  // branch.
  if constexpr (std::is_same_v<T, kx_core_ns::FullLeg>) {
    return std::make_unique<T>(read);
  } else {
    // Default construction followed by assignment makes operator= do the copying, and that is the
    // operation under test.
    auto copy = std::make_unique<T>();
    *copy = read;
    // The pointer becomes one to Streamable, through which the caller later destroys the copy, so
    // the base class needs a virtual destructor.
    return copy;
  }
}

}  // namespace

// A copy of a decoded price, leg or product message; null for other classes.
std::unique_ptr<Streamable> CopyOfPriceMessage(const Streamable& object) {
  using namespace kx_core_ns;
  // Every instance of CopyOf has the same signature, so their addresses fit in one list. Because
  // each accepts only its exact class, at most one returns a copy and the order does not matter.
  for (auto copyOf : {&CopyOf<FullLeg>,           &CopyOf<FullLegList>,
                      &CopyOf<DeleteInfo>,        &CopyOf<Price>,
                      &CopyOf<SeriesPrice>,       &CopyOf<ProductQuery>,
                      &CopyOf<NetPositionFilter>, &CopyOf<NetPosition>,
                      &CopyOf<NetPositionList>,   &CopyOf<ProdPriceReq>,
                      &CopyOf<SrsPriceReq>,       &CopyOf<ProdPriceStart>,
                      &CopyOf<ProdStatusTRN>,     &CopyOf<SAR_SeriesPricePSS>,
                      &CopyOf<PriceBurst>,        &CopyOf<SeriesPriceMsg>,
                      &CopyOf<LegDownload>,       &CopyOf<SpreadType>,
                      &CopyOf<NetPositionReply>,  &CopyOf<TrnACK>,
                      &CopyOf<SeriesCreateReq>,   &CopyOf<KXQAPAggregant>,
                      &CopyOf<KXQAPMessage>,      &CopyOf<OpaqueDataMessage>})
    if (auto copy = copyOf(object)) return copy;
  // EncodeCopy takes null as a sign to try the envelope types next.
  return nullptr;
}

// The classes of this block with a fast form.
bool HasPriceMessageFastForm(uint16_t code) {
  using namespace kx_core_ns;
  // The other classes of this block, such as Price or ProductQuery, are not read in the fast form;
  // CheckFastRoundTrip ignores their codes.
  for (uint16_t c : {FullLeg::kClassCode, FullLegList::kClassCode, TrnACK::kClassCode,
                     SeriesCreateReq::kClassCode, OpaqueDataMessage::kClassCode})
    if (c == code) return true;
  return false;
}

#ifdef KX_ENVELOPES_FUZZ_SEEDS
// Seeds of this block: `save` writes the named form, `saveFast` the fast form.
void SavePriceMessageSeeds(const std::function<void(const char*, Streamable&)>& save,
                           const std::function<void(const char*, Streamable&)>& saveFast) {
  using namespace kx_core_ns;

  FullLegList legs;
  legs.cmbType = 7;
  for (int i = 0; i < 2; ++i) {
    FullLeg leg;
    leg.qtyRatio = i + 1;
    leg.srs.strike = 1000;
    // The first leg has 1000 both here and in its series. The second has 1250 against a series
    // strike of 1000, so the list holds a leg whose strike differs from that of its series.
    leg.legStrike = i ? 1250 : 1000;
    std::strcpy(leg.srs.seriesKey, "LEG");
    // The vector builds its element by copy construction, so the strike set above comes along; as
    // noted at CopyOf, assigning one leg to another would not carry it over.
    legs.legList.push_back(leg);
  }
  save("leg_list", legs);
  saveFast("leg_list_fast", legs);
  // Saves the second leg, the one with the differing strike, on its own.
  saveFast("leg_fast", legs.legList[1]);
  LegDownload download;
  download.theLegList = legs;
  std::strcpy(download.seriesKey, "SPREAD");
  Reply downloadReply;
  downloadReply.SetPayload(&download, true);
  save("reply_leg_download", downloadReply);

  SeriesCreateReq create;
  create.SetKXMGT("MEM", "GRP", "TRADER");
  // Copies exactly three characters, and four on the next line, without a terminator, unlike the
  // strcpy calls used for the text fields.
  std::memcpy(create.extCode3, "ABC", 3);
  std::memcpy(create.extCode4, "WXYZ", 4);
  create.extText = "text";
  create.legs = legs;
  Request createRequest;
  createRequest.SetPayload(&create, true);
  save("request_series_create", createRequest);
  // The object just written in named form inside a request is written here alone in fast form.
  saveFast("series_create_fast", create);

  TrnACK ack;
  ack.pid = 77;
  save("trn_ack", ack);
  saveFast("trn_ack_fast", ack);
  OpaqueDataMessage opaque;
  opaque.trnCode = 5;
  saveFast("opaque_fast", opaque);

  SeriesPrice full;
  std::strcpy(full.srs.seriesKey, "S1");
  // Set before the PriceAt calls, whose indexes 0 to 2 lie within it. Entry 1 is left at its
  // defaults, between a filled entry and one that has only an attachment.
  full.arraySize = 3;
  full.PriceAt(0).charId = 'A';
  full.PriceAt(0).value = 10;
  full.PriceAt(2).SetAttachment(300, "b");
  SeriesPriceMsg msg;
  // Copies the SeriesPrice part into the message and leaves the message's own fields alone; the
  // request id is set afterwards.
  static_cast<SeriesPrice&>(msg) = full;
  msg.mRequestId = 4;
  save("series_price_msg", msg);
  SeriesPrice compact = full;
  compact.abbreviate = SeriesPrice::kCompactKey;
  // Makes one entry differ from its neighbours in this flag, so the entries of the compact form
  // are not all alike.
  compact.PriceAt(1).hasPrecision = false;
  PriceBurst burst;
  // The packet is given its own heap copy, so compact stays usable for the reply list further
  // down.
  burst.packets.push_back(std::make_unique<PriceBurst::Packet>(new SeriesPrice(compact)));
  SeriesPrice valid = full;
  valid.abbreviate = SeriesPrice::kProductAndKey;
  valid.sendValidPricesOnly = true;
  burst.packets.push_back(std::make_unique<PriceBurst::Packet>(new SeriesPrice(valid)));
  // Kept by hand: it must equal the number of packets added above, here 2.
  burst.usedCount = 2;
  save("price_burst", burst);
  SAR_SeriesPricePSS list(2);
  // (A stored holder without an object writes nothing: every element gets one.)
  list.GetArray()[0].Reset(new PriceBurst::Packet(new SeriesPrice(compact)));
  list.GetArray()[1].Reset(new PriceBurst::Packet(new SeriesPrice(full)));
  Reply listReply;
  listReply.SetPayload(&list, true);
  save("reply_series_prices", listReply);

  ProdPriceReq prodRequest;
  prodRequest.networkId = "net";
  std::strcpy(prodRequest.exchTrader, "T");
  Request priceRequest;
  priceRequest.SetPayload(&prodRequest, true);
  save("request_prod_price", priceRequest);
  SrsPriceReq srsRequest;
  srsRequest.m_encryptedData = {"enc"};
  save("srs_price_req", srsRequest);
  ProdStatusTRN status;
  status.status = 2;
  Reply statusReply;
  statusReply.SetPayload(&status, true);
  save("reply_prod_status", statusReply);
  ProdPriceStart start;
  start.nPackets = 3;
  save("prod_price_start", start);

  ProductQuery query;
  save("product_query", query);
  NetPositionFilter filter;
  filter.traderId = "T";
  save("net_position_filter", filter);
  NetPositionReply positions;
  NetPosition position;
  position.traderId = "T";
  position.lNetPos = -3;
  // Two equal copies of one position, giving a list with more than one element.
  positions.m_netPosList.list = {position, position};
  positions.m_SeqNo = 8;
  save("net_position_reply", positions);
  SpreadType spreads;
  spreads.mSpreads = {-1, 3, 5};
  save("spread_type", spreads);
  DeleteInfo deletion;
  deletion.trans_id = "tx";
  save("delete_info", deletion);

  // All objects are built anew in each pass, so nothing is carried over from one action to the
  // next. The seeds are named request_kxqap_2, request_kxqap_3 and request_kxqap_4.
  for (int32_t action : {2, 3, 4}) {
    KXQAPMessage kxqap(action, 1, 1);
    kxqap.updates_subject = "U";
    kxqap.series.Reset(new SeriesID());
    kxqap.seriesExchId = 9;
    kxqap.kxqap_update.main_kxq = 5;
    // The holder must have its map before the next line goes through Get() to add an entry.
    kxqap.kxqap_db.Reset(new KXQAPAggregantMap());
    kxqap.kxqap_db.Get()->entries[3].alg = 2;
    Request kxqapRequest;
    kxqapRequest.SetPayload(&kxqap, true);
    const std::string name = "request_kxqap_" + std::to_string(action);
    save(name.c_str(), kxqapRequest);
  }
}
#endif

#ifdef KX_ENVELOPES_FUZZ_SEEDS
namespace {

// Returns a fresh order on each call. A write may change the object it writes, so the seeds that
// use this order do not affect each other.
kx_core_ns::Order SeedOrder() {
  kx_core_ns::Order order;
  order.order_qty = 10;
  order.limit_prc = 12345;
  order.buy_sell = 'B';
  order.m_firstSourceAppliedToOrder = 5;
  // Three characters without a terminator; the strcpy on the next line does store one after "XY".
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

// Like SeedOrder, builds a new object for each use. The negative transaction number puts a signed
// value into the seeds.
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

// Writes named forms only and is called at the end of SaveMessageSeeds. The fast forms of these
// classes come from SaveMessageFastSeeds, which covers fewer of them.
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
  // The payload is the fill declared above. It lives until the end of the function, so it is still
  // there when the block holding the record is written.
  record.SetPayload(&fill, true);
  record.m_recordType = 1;
  DownloadBofRecBlock records;
  records.m_batch.push_back(record);
  save("download_bofrec_block", records);
  DownloadOrderBlock orders;
  orders.m_batch.push_back(SeedOrder());
  save("download_order_block", orders);
  SAR_Order orderList(1);
  // The array's only element is assigned rather than constructed, so this seed also goes through
  // the order's operator=.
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
  // The orders and fills are built again here instead of being shared with the named seeds, so
  // each form starts from the same contents.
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
  // The second nested packet gets a packet of its own, which makes the status three levels deep:
  // one packet, two inside it, and one inside the second of those.
  status.nestedPackets[1].nestedPackets.resize(1);
  SAR_StatusPKT packets(2);
  // Only the first element is filled; the second goes out with its defaults.
  packets.GetArray()[0] = status;
  Reply statusReply;
  statusReply.SetPayload(&packets, true);
  save("reply_status_packets", statusReply);

  SAR_ProcessInfo infos(1);
  std::strcpy(infos.GetArray()[0].szProcInfo, "velmserv");
  save("process_infos", infos);

  DHParam params;
  // The length must match the 300 bytes filled on the next line. The public key below is given a
  // length of 128 but no contents, so its bytes are those left by the constructor.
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
  // Two strings of different length, 20 and 1, so the entries cannot be taken for fixed-size ones.
  login.m_encryptedData = {std::string(20, 'x'), "y"};
  Request loginRequest;
  loginRequest.SetPayload(&login, true);
  loginRequest.header.trnCode = 10250;
  save("request_login", loginRequest);
  SAR_LoginReq logins(2);
  save("login_list", logins);

  ConnReq connect;
  // Only the lengths are set in this request; no parameter or key bytes are supplied with them.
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

  // Products and tick tables.
  SAR_TickTablePS tables(2);
  // A reference to the array's first element, so one set of values serves three seeds: the reply,
  // the table alone and a single tick.
  TickTable& table = tables.GetArray()[0];
  std::strcpy(table.szName, "BANDS-A");
  // Must equal the number of tick items filled below, here items 0 and 1.
  table.iNumEntries = 2;
  table.pTickItem[0].iPrice = 1000;
  table.pTickItem[0].iTicks = 1;
  table.pTickItem[1].iPrice = 100000;
  table.pTickItem[1].iTicks = 5;
  Reply tableReply;
  tableReply.SetPayload(&tables, true);
  save("reply_tick_tables", tableReply);
  save("tick_table", table);
  save("tick", table.pTickItem[1]);

  SAR_ProdTblReply products(2);
  // Refers to the second element, so the reply holds a default product followed by a full one.
  ProdTblReply& product = products.GetArray()[1];
  product.stProd.srs_exch_id = 4;
  std::strcpy(product.stProd.prod_chr, "PRD1");
  product.iPointValue = 25;
  product.iPrcFormat = ProdTblData::kDecimalFormat;
  product.iPrcDispType = 2;
  product.iNominator = 5;
  product.iDenominator = 10;
  std::strcpy(product.szCurrency, "EUR");
  // The same name as the tick table above, so the product refers to a table that the corpus
  // contains.
  std::strcpy(product.szTickTbl, "BANDS-A");
  std::strcpy(product.szDescription, "Index future");
  Reply productReply;
  productReply.SetPayload(&products, true);
  save("reply_products", productReply);
  save("prod_tbl_reply", product);
  // Copies only the ProdTblData part of the product, so this seed carries the class ProdTblData
  // and not ProdTblReply.
  ProdTblData data = product;
  save("prod_tbl_data", data);

  // Log files, accounts, currency rows, e-mail alerts, status updates, order-service messages,
  // diagnostics and file downloads.
  LogFileReq logRequest;
  std::strcpy(logRequest.szLastReadLogMsg, "12:00:00 line");
  logRequest.iQuantity = 2;
  save("log_file_req", logRequest);
  LogFileReply logReply;
  // Fills the whole field and leaves no terminator, the longest content it can hold.
  std::memset(logReply.szLogfileEntry, 'x', sizeof logReply.szLogfileEntry);
  save("log_file_reply", logReply);

  SAR_Account accounts(2);
  // Only the second account is named; the first keeps its defaults.
  std::strcpy(accounts.GetArray()[1].szTraderId, "TRD");
  Reply accountReply;
  accountReply.SetPayload(&accounts, true);
  accountReply.header.trnCode = 18542;
  save("reply_accounts", accountReply);
  SAR_CurrTblReply rows(2);
  rows.GetArray()[0].iRate = 7;
  save("currency_rows", rows);
  EmailAlert alert;
  alert.trnCode = 18562;
  alert.m_emailAlertAddrVec = {"a@x", "b@y"};
  save("email_alert", alert);

  ExchangeStatus exchange;
  exchange.bService[53] = 1;
  save("exchange_status", exchange);
  SAR_WanStatusReply links(2);
  links.GetArray()[1].iStatus = 1;
  save("wan_status_list", links);
  TimeUpdate clocks;
  // As in the C library's struct tm, years count from 1900, so 126 is 2026.
  clocks.mGWTime.tm_year = 126;
  save("time_update", clocks);
  KeepAlive alive;
  alive.pid = 42;
  save("keep_alive", alive);

  FillSeqReq fillSeq;
  std::strcpy(fillSeq.member, "MBR");
  save("fill_seq_req", fillSeq);
  OrderSrvSyncReq sync;
  sync.PID = 3;
  save("order_srv_sync_req", sync);
  Integer integer;
  integer.i = -1;
  save("integer", integer);
  Key key;
  std::strcpy(key.ServerKey, "SRV");
  save("key", key);
  OrderKeyMessage orderKey(OrderKeyMessage::msgtype_t{2}, true, "K");
  save("order_key_message", orderKey);
  OrderFileTypes files;
  // The vector has to be sized before element 1 is used; element 0 keeps its defaults.
  files.files.resize(2);
  files.files[1].szTrader = "T";
  save("order_file_types", files);
  CoreDiag diag("diagnostics");
  save("core_diag", diag);

  FileDownloadRequest download;
  download.m_fileToDownload = "risk.zip";
  save("file_download_request", download);
  FileDownloadDataReply chunk;
  chunk.m_fileToDownload = "risk.zip";
  chunk.m_datasize = 5;
  // The block has a zero inside, so its length is given explicitly: five bytes, equal to
  // m_datasize. A string copy would stop after "ab".
  std::memcpy(chunk.file, "ab\0cd", 5);
  save("file_download_data", chunk);
  FileDownloadRejectReply reject;
  reject.m_errorMessage = "no such file";
  save("file_download_reject", reject);

  // Data streams: a set-up exchange, a trimmed last block and a whole one, an acknowledgement.
  kx_datastream_ns::DataStreamSetupRequest streamRequest;
  streamRequest.SetReceiverText("velmserv 10.0.0.1");
  streamRequest.SetXferType(1);
  save("data_stream_setup_request", streamRequest);
  kx_datastream_ns::DataStreamSetupResponse streamResponse;
  streamResponse.m_SenderText = "RiskFiles_7.zip";
  streamResponse.m_Msg = "busy";
  streamResponse.m_code = 1;
  save("data_stream_setup_response", streamResponse);
  datastream_internal_ns::DataStreamData lastBlock;
  std::memcpy(lastBlock.m_data, "PK\3\4", 4);
  // Four bytes of the buffer are in use, the same number as copied above, so this last block is a
  // short one.
  lastBlock.m_datasize = 4;
  lastBlock.m_seq = 2;
  lastBlock.m_code = datastream_internal_ns::DataStreamData::kLast;
  save("data_stream_last_block", lastBlock);
  datastream_internal_ns::DataStreamData wholeBlock;
  std::memset(wholeBlock.m_data, 'z', sizeof wholeBlock.m_data);
  // A zero among the letters shows that the block is binary data; reading it as text would end
  // after seven characters.
  wholeBlock.m_data[7] = 0;
  // The size equals the whole buffer, so nothing is left to trim, in contrast to the last block
  // above.
  wholeBlock.m_datasize = sizeof wholeBlock.m_data;
  save("data_stream_whole_block", wholeBlock);
  datastream_internal_ns::DataStreamAck streamAck(4, 2);
  save("data_stream_ack", streamAck);

  // Orders, fills, order status, back-office records, start and synchronisation messages.
  SaveOrderAndFillSeeds(save);
}
#endif
