// The program's start-up registration of message classes and the tick library's start-up hook.
#include "server/registration/startup_registration.h"

#include <array>
#include <cstdint>

#include "messages/crypto/encrypted_data.h"
#include "messages/server/account.h"
#include "messages/server/conn_req.h"
#include "messages/server/connect_reply.h"
#include "messages/server/connection_capabilities.h"
#include "messages/server/core_diag.h"
#include "messages/server/curr_tbl_reply.h"
#include "messages/server/data_stream_messages.h"
#include "messages/server/dh_param.h"
#include "messages/server/email_alert.h"
#include "messages/server/exchange_trader_login.h"
#include "messages/server/file_download_messages.h"
#include "messages/server/kxqap_message.h"
#include "messages/server/leg_download.h"
#include "messages/server/log_file_messages.h"
#include "messages/server/login_accept_reply.h"
#include "messages/server/login_req.h"
#include "messages/server/opaque_data_message.h"
#include "messages/server/order_service_messages.h"
#include "messages/server/price_burst.h"
#include "messages/server/process.h"
#include "messages/server/process_info.h"
#include "messages/server/prod_price_req.h"
#include "messages/server/series_create_req.h"
#include "messages/server/server_status_update.h"
#include "messages/server/status_pkt.h"
#include "messages/server/status_updates.h"
#include "messages/server/trn_ack.h"
#include "messages/trading/bof_rec.h"
#include "messages/trading/core_user.h"
#include "messages/trading/fill.h"
#include "messages/trading/identity_routing_table.h"
#include "messages/trading/leg.h"
#include "messages/trading/net_position.h"
#include "messages/trading/order.h"
#include "messages/trading/order_start.h"
#include "messages/trading/order_status.h"
#include "messages/trading/position.h"
#include "messages/trading/price.h"
#include "messages/trading/prod_id.h"
#include "messages/trading/product_query.h"
#include "messages/trading/quotes.h"
#include "messages/trading/rfqc.h"
#include "messages/trading/routing_data.h"
#include "messages/trading/series_id.h"
#include "messages/trading/session_id.h"
#include "messages/trading/tick_price.h"
#include "products/currency_table.h"
#include "products/prod_tbl_reply.h"
#include "products/tick_format.h"
#include "products/tick_table.h"
#include "risk/lc_credit_limit.h"
#include "risk/lc_exch_trader.h"
#include "risk/lc_exch_trader_db.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_price.h"
#include "risk/lc_product_limit.h"
#include "risk/lc_product_limit_db.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_sod_position_db.h"
#include "risk/lc_trader_info.h"
#include "risk/lc_trader_limit.h"
#include "risk/sar_lc_records.h"
#include "risk/trader_db.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"
#include "risk/trd_limit_header.h"
#include "stream/binary_data.h"
#include "stream/carriers.h"
#include "stream/header.h"

namespace kx_server_ns {
namespace {

using namespace kx_core_ns;
using kx_stream_ns::QELFactory;
using kx_stream_ns::QELFactoryBase;
using kx_stream_ns::QELPoolingFactory;
namespace dc = kx_deprecated_core_ns;

// Creates a new factory for T on each call. Being a plain function per type, its address is a
// constant that can sit in the compile-time tables below, so that no factory exists until
// RegisterRows calls it. The caller hands the result to the registry, which decides whether it is
// kept.
template <typename T>
QELFactoryBase* MakePlain() {
  return new QELFactory<T>();
}

// The same for a factory that pools its objects, given kPooledInAdvance as its constructor
// argument. PriceBurst and KXQAPMessage are the rows that use it.
template <typename T>
QELFactoryBase* MakePooling() {
  return new QELPoolingFactory<T>(kPooledInAdvance);
}

// Builds one table row at compile time. The type, the code and the name are given separately and
// the compiler does not check that they belong together, so a row copied for a new class needs all
// three changed. The name is written without its namespace, as in "LCTraderLimit" for
// dc::LCTraderLimit, and is part of the registry key. `times` is how often RegisterRows registers
// the class: 1 unless a row says otherwise.
template <typename T>
constexpr ClassRegistration Plain(uint16_t code, const char* name, int times = 1) {
  // The values fill ClassRegistration by position, so reordering its members means reordering them
  // here and in Pooling.
  return {code, name, FactoryKind::kPlain, times, &MakePlain<T>, &typeid(T)};
}

// Has no `times` argument: a pooling class is registered once.
template <typename T>
constexpr ClassRegistration Pooling(uint16_t code, const char* name) {
  return {code, name, FactoryKind::kPooling, 1, &MakePooling<T>, &typeid(T)};
}

// Rows are in ascending code order and each code occurs once, which makes a clash easy to spot
// when a row is added. Code and name together identify a class to the registry, so changing either
// one makes it a different class there. ConnReq, SeriesCreateReq, TrnACK and OpaqueDataMessage are
// registered twice, TickTable and SAR_TickTablePS four times; the other rows once.
constexpr std::array kServerProtocol{
    Plain<KXQAPAggregant>(0, "KXQAPAggregant"),
    Plain<BlindCarrier>(5, "BlindCarrier"),
    Plain<Header>(7, "Header"),
    Plain<BlindCarrierMessage>(9, "BlindCarrierMessage"),
    Plain<Request>(11, "Request"),
    Plain<Reply>(13, "Reply"),
    Plain<ProdPriceReq>(15, "ProdPriceReq"),
    Plain<SrsPriceReq>(17, "SrsPriceReq"),
    Plain<ConnReq>(19, "ConnReq", 2),
    Plain<kx_connectivity_ns::LoginData>(21, "LoginData"),
    Plain<OrderReq>(25, "OrderReq"),
    Plain<LogFileReq>(31, "LogFileReq"),
    Plain<FillSeqReq>(35, "FillSeqReq"),
    Plain<FillSeqReqWithKey>(37, "FillSeqReqWithKey"),
    Plain<OrderSrvSyncReq>(39, "OrderSrvSyncReq"),
    Plain<SeriesCreateReq>(41, "SeriesCreateReq", 2),
    Plain<Integer>(43, "Integer"),
    Plain<BofPosInquiryReq>(45, "BofPosInquiryReq"),
    Plain<dc::TrdLimitDel>(49, "TrdLimitDel"),
    Plain<dc::LCTraderLimit>(51, "LCTraderLimit"),
    Plain<dc::LCExchTraderLimitList>(53, "LCExchTraderLimitList"),
    Plain<dc::LCProductLimitList>(55, "LCProductLimitList"),
    Plain<TrnACK>(57, "TrnACK", 2),
    Plain<Key>(59, "Key"),
    Plain<ConnectReply>(65, "ConnectReply"),
    Plain<FillStart>(67, "FillStart"),
    Plain<OrderStart>(69, "OrderStart"),
    Plain<ProdPriceStart>(71, "ProdPriceStart"),
    Plain<ProdStatusTRN>(73, "ProdStatusTRN"),
    Plain<CurrTblReply>(85, "CurrTblReply"),
    Plain<LogFileReply>(87, "LogFileReply"),
    Plain<ExchangeStatus>(89, "ExchangeStatus"),
    Plain<WanStatusReply>(91, "WanStatusReply"),
    Plain<LegDownload>(93, "LegDownload"),
    Plain<dc::TraderLimit>(97, "TraderLimit"),
    Plain<Account>(103, "Account"),
    Plain<DHParam>(105, "DHParam"),
    Plain<SAR_SeriesPricePSS>(113, "SAR_SeriesPricePSS"),
    Plain<SAR_ProdID>(115, "SAR_ProdID"),
    Plain<SAR_LoginReq>(117, "SAR_LoginReq"),
    Plain<SAR_CurrTblReply>(129, "SAR_CurrTblReply"),
    Plain<SAR_WanStatusReply>(131, "SAR_WanStatusReply"),
    Plain<dc::SAR_LCExchTrader>(135, "SAR_LCExchTrader"),
    Plain<dc::SAR_LCProductLimit>(137, "SAR_LCProductLimit"),
    Plain<SAR_Account>(145, "SAR_Account"),
    Pooling<PriceBurst>(149, "PriceBurst"),
    Plain<ProdID>(153, "ProdID"),
    Plain<TickPrice>(155, "TickPrice"),
    Plain<SeriesID>(157, "SeriesID"),
    Plain<CrossOrder>(161, "CrossOrder"),
    Plain<FullLeg>(171, "FullLeg"),
    Plain<FullLegList>(173, "FullLegList"),
    Plain<Price>(185, "Price"),
    Plain<SeriesPrice>(187, "SeriesPrice"),
    Plain<ProductQuery>(191, "ProductQuery"),
    Plain<LoginAcceptReply>(193, "LoginAcceptReply"),
    Plain<CoreDiag>(195, "CoreDiag"),
    Plain<dc::LCTraderInfo>(201, "LCTraderInfo"),
    Plain<dc::LCCreditLimit>(203, "LCCreditLimit"),
    Plain<dc::LCExchTrader>(205, "LCExchTrader"),
    Plain<dc::LCProductLimit>(207, "LCProductLimit"),
    Plain<dc::LCPrice>(209, "LCPrice"),
    Plain<Tick>(225, "Tick"),
    Plain<TickTable>(227, "TickTable", 4),
    Plain<dc::TrdLimitHeader>(235, "TrdLimitHeader"),
    Plain<QELExchangeTraderLogin>(243, "QELExchangeTraderLogin"),
    Plain<QELExchangeTraderLogins>(245, "QELExchangeTraderLogins"),
    Plain<BinaryData>(255, "BinaryData"),
    Plain<TimeUpdate>(257, "TimeUpdate"),
    Pooling<KXQAPMessage>(259, "KXQAPMessage"),
    Plain<EncryptedData>(261, "EncryptedData"),
    Plain<NetPositionFilter>(263, "NetPositionFilter"),
    Plain<NetPosition>(267, "NetPosition"),
    Plain<NetPositionList>(269, "NetPositionList"),
    Plain<NetPositionReply>(271, "NetPositionReply"),
    Plain<DeleteInfo>(277, "DeleteInfo"),
    Plain<CLogin>(291, "CLogin"),
    Plain<CAccount>(293, "CAccount"),
    Plain<CProduct>(295, "CProduct"),
    Plain<CCoreUser>(297, "CCoreUser"),
    Plain<OrderKeyMessage>(325, "OrderKeyMessage"),
    Plain<SpreadType>(333, "SpreadType"),
    Plain<OrderFileType>(335, "OrderFileType"),
    Plain<OrderFileTypes>(337, "OrderFileTypes"),
    Plain<SeriesPriceMsg>(345, "SeriesPriceMsg"),
    Plain<EmailAlert>(347, "EmailAlert"),
    Plain<ServerStatusUpdate>(355, "ServerStatusUpdate"),
    Plain<datastream_internal_ns::DataStreamData>(467, "DataStreamData"),
    Plain<datastream_internal_ns::DataStreamAck>(469, "DataStreamAck"),
    Plain<kx_datastream_ns::DataStreamSetupRequest>(471, "DataStreamSetupRequest"),
    Plain<kx_datastream_ns::DataStreamSetupResponse>(473, "DataStreamSetupResponse"),
    Plain<KeepAlive>(501, "KeepAlive"),
    Plain<SeriesEnumsTransfer>(503, "SeriesEnumsTransfer"),
    Plain<ConnectionCapabilities>(509, "ConnectionCapabilities"),
    Plain<OpaqueDataMessage>(513, "OpaqueDataMessage", 2),
    Plain<SAR_TickTablePS>(515, "SAR_TickTablePS", 4),
    Plain<FileDownloadRequest>(519, "FileDownloadRequest"),
    Plain<FileDownloadStartReply>(521, "FileDownloadStartReply"),
    Plain<FileDownloadDataReply>(523, "FileDownloadDataReply"),
    Plain<FileDownloadEndReply>(525, "FileDownloadEndReply"),
    Plain<FileDownloadRejectReply>(527, "FileDownloadRejectReply"),
};
// The array takes its size from its rows, so a line lost or doubled in an edit would compile
// unnoticed; this stops the build until the number is changed on purpose.
static_assert(kServerProtocol.size() == 101);

// Not sorted by code, unlike the table above. Six rows repeat classes of that table with the same
// code and name: OrderStart, FillStart, FillSeqReqWithKey, OrderReq, BofPosInquiryReq and
// CrossOrder. Those classes are therefore registered again when this table runs, and a change to
// one of their codes or names has to be made in both places.
constexpr std::array kTradingData{
    Plain<Position>(183, "Position"),
    Plain<SAR_Position>(139, "SAR_Position"),
    Plain<RoutingDataAsADataMember>(539, "RoutingDataAsADataMember"),
    Plain<BofRec>(61, "BofRec"),
    Plain<SAR_BofRec>(147, "SAR_BofRec"),
    Plain<DownloadBofRecBlock>(317, "DownloadBofRecBlock"),
    Plain<OrderStart>(69, "OrderStart"),
    Plain<FillStart>(67, "FillStart"),
    Plain<FillSeqReqWithKey>(37, "FillSeqReqWithKey"),
    Plain<FillSyncComplete>(545, "FillSyncComplete"),
    Plain<OrderReq>(25, "OrderReq"),
    Plain<BofPosInquiryReq>(45, "BofPosInquiryReq"),
    Plain<CrossOrder>(161, "CrossOrder"),
    Plain<Order>(159, "Order"),
    Plain<SAR_Order>(151, "SAR_Order"),
    Plain<DownloadOrderBlock>(315, "DownloadOrderBlock"),
    Plain<SnglQuote>(163, "SnglQuote"),
    Plain<MassQuote>(165, "MassQuote"),
    Plain<Quote>(167, "Quote"),
    Plain<QReply>(107, "QReply"),
    Plain<FillModificationUserData>(175, "FillModificationUserData"),
    Plain<RFQC>(169, "RFQC"),
    Plain<RFQCRes>(189, "RFQCRes"),
    Plain<Fill>(177, "Fill"),
    Plain<FillStatus>(489, "FillStatus"),
    Plain<SessionId>(495, "SessionId"),
    Plain<kx_orders_and_fills_ns::IdentityRoutingTable>(535, "IdentityRoutingTable"),
    Plain<kx_orders_and_fills_ns::DownloadRoutingIdentity>(537, "DownloadRoutingIdentity"),
    Plain<OrderStatus>(179, "OrderStatus"),
    Plain<Giveup>(181, "Giveup"),
    Plain<Process>(47, "Process"),
    Plain<SAR_ProcessInfo>(141, "SAR_ProcessInfo"),
    Plain<ProcessInfo>(99, "ProcessInfo"),
    Plain<StatusPKT>(75, "StatusPKT"),
    Plain<SAR_StatusPKT>(119, "SAR_StatusPKT"),
};
// Counts the repeated rows too, so it is not the number of classes new to the registry.
static_assert(kTradingData.size() == 35);

// Classes of the risk and product modules that register themselves; registered here as well, so
// that the program can receive them whichever of the modules' units it links.
constexpr std::array kModules{
    Plain<ProdTblReply>(83, "ProdTblReply"),
    Plain<SAR_ProdTblReply>(127, "SAR_ProdTblReply"),
    Plain<dc::LCExchTraderDb>(229, "LCExchTraderDb"),
    Plain<dc::LCProductLimitDb>(231, "LCProductLimitDb"),
    Plain<dc::LCSodPositionDb>(233, "LCSodPositionDb"),
    Plain<dc::TraderDB>(237, "TraderDB"),
    Plain<dc::TraderDBStream>(239, "TraderDBStream"),
    Plain<CCurrencyTable>(289, "CCurrencyTable"),
    Plain<ProdTblData>(517, "ProdTblData"),
};

// Element i is the result for row i of the matching table, and the size follows the table. The
// registration object fills these arrays ahead of the default-priority initialisers, so
// RegistrationOutcome has to stay constant-initialised: with a constructor that runs at start-up,
// the arrays would be set up after the results were stored and lose them.
std::array<RegistrationOutcome, kServerProtocol.size()> g_serverProtocolOutcomes;
std::array<RegistrationOutcome, kTradingData.size()> g_tradingDataOutcomes;
std::array<RegistrationOutcome, kModules.size()> g_moduleOutcomes;

// Registers each row in table order and records what became of it. Both arrays share N, so a table
// cannot be paired with an outcome array of another size.
template <size_t N>
void RegisterRows(const std::array<ClassRegistration, N>& rows,
                  std::array<RegistrationOutcome, N>& outcomes) {
  kx_stream_ns::ClassRegistry& registry = kx_stream_ns::ClassRegistry::Instance();
  for (size_t i = 0; i < N; ++i) {
    const ClassRegistration& row = rows[i];
    // A factory the registry does not keep is deleted at once: only its address is kept here.
    std::uintptr_t first = 0;
    // Each turn makes a separate factory and registers it under the same code and name. A row with
    // `times` 4, such as TickTable, thus offers four factories, and only the address of the first
    // is remembered for the comparison below.
    for (int time = 0; time < row.times; ++time) {
      QELFactoryBase* factory = row.makeFactory();
      // Stored as a number because the object may already be deleted when it is compared; the
      // address is never followed.
      if (time == 0) first = reinterpret_cast<std::uintptr_t>(factory);
      kx_stream_ns::RegisterStreamableClass(row.code, row.name, factory);
    }
    // Asks for the factory under the full key of code and name after all turns of the row, so the
    // answer reflects the final state of the row.
    QELFactoryBase* held = registry.Find(kx_stream_ns::VerClsId(row.code, row.name));
    // Set only when the registry holds the factory this row made first. For OrderStart in the
    // trading table, if the registry still holds the factory from the server protocol table, the
    // addresses differ and `kept` is null. The pointer stored is the registry's own, not one
    // rebuilt from the number.
    outcomes[i].kept = reinterpret_cast<std::uintptr_t>(held) == first ? held : nullptr;
    // Means that the row was processed, whatever factory the registry holds; `kept` tells whose it
    // is.
    outcomes[i].registered = true;
  }
}

// The whole step: the tables, then the tick types and the hook that registers them again.
struct StartupRegistration {
  // The order of the tables decides which row comes first for a class that appears twice: the
  // server protocol row is registered before the trading row. Swapping the calls would change
  // which outcome array can show the factory as kept.
  StartupRegistration() {
    RegisterRows(kServerProtocol, g_serverProtocolOutcomes);
    RegisterRows(kTradingData, g_tradingDataOutcomes);
    RegisterRows(kModules, g_moduleOutcomes);
    // Called directly because the hook acts only on a later event; without this the tick types
    // would not be registered by this step.
    KXTick::RegisterTickTypes();
    // Stores the function under its key, so that the same registration can be run again when the
    // hook is called.
    DiagnosticHook::Instance().Set(kTickTypesHookKey, RegisterTickTypesHook);
  }
};

// Runs ahead of every default-priority static initialiser of the program, whichever the link
// order, so that the tables' factories are the ones kept and every registration is done before
// the main routine.
const StartupRegistration kStartupRegistration __attribute__((init_priority(1000)));

}  // namespace

// This and the functions below return views of arrays with static storage, so a caller may keep
// the span for the life of the program. Nothing is copied, and the elements are read-only through
// the span.
std::span<const ClassRegistration> ServerProtocolRegistrations() { return kServerProtocol; }
std::span<const ClassRegistration> TradingDataRegistrations() { return kTradingData; }
// Has the same length and order as ServerProtocolRegistrations, so both can be walked with one
// index. The contents are meaningful only once the start-up object has run, which holds for code
// reached from the main routine.
std::span<const RegistrationOutcome> ServerProtocolOutcomes() { return g_serverProtocolOutcomes; }
std::span<const RegistrationOutcome> TradingDataOutcomes() { return g_tradingDataOutcomes; }
std::span<const ClassRegistration> ModuleRegistrations() { return kModules; }
std::span<const RegistrationOutcome> ModuleOutcomes() { return g_moduleOutcomes; }

// Repeats the tick-type registration when the event's `started` is exactly 1; any other value
// leaves the registry untouched. The first parameter is there for the hook's signature and is not
// read, so a null pointer does no harm.
void RegisterTickTypesHook(int32_t* /*control*/, KX::CoreEvent& event) {
  if (event.started == 1) kx_core_ns::KXTick::RegisterTickTypes();
}

}  // namespace kx_server_ns
