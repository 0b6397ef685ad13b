// Fuzz target of the server's dispatch of every listened subject: one input picks a listener
// (server status, peers, local servers, administration clients, own inbox) and a server state,
// then gives a sequence of messages, each read through the class registry and handed to that
// listener's dispatch as if it had arrived there. The listeners are not subscribed and their
// session is not connected, so every send fails as it does while the daemon is away and nothing
// leaves the process. Whatever arrives, the dispatch never crashes, the line marker it leaves is
// 0 or one of that listener's rows, and every trader the table holds has identifiers that the
// traders list and the peers' item lists can carry.
//
// The risk module writes into a private folder (risk_fuzz_environment.h), which also holds the
// sample configuration the handlers read; the server's address is 10.0.0.1, and requested
// call-stack dumps are held back by their once-a-minute rule.
//
// Input: a flags byte (bits 0-2 the listener modulo 5; bit 3 serving, status code 19; bit 4 the
// status caller kind 1), then chunks of a 16-bit little-endian length and that many bytes, each
// one message.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "config/cofrax_files.h"

#include "core/log/logger.h"
#include "fuzz/risk_fuzz_environment.h"
#include "fuzz/stream_fuzz_harness.h"
#include "platform/registry.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/trader_table_state.h"
#include "server/listener_routes.h"
#include "server/server_clock.h"
#include "server/server_state.h"
#include "server/subject_listeners.h"

namespace {

namespace ks = kx_server_ns;
namespace fs = std::filesystem;

std::string Setting(const std::string& dn, const std::string& value) {
  return "<config-value dn=\"" + dn + "\"><value>" + value + "</value></config-value>\n";
}

// The sample configuration, with its folders inside `dir` (the risk module's folder of the run),
// found through a registry file of the run: handlers read settings and allow-lists from it.
void UseSampleConfiguration(const std::string& dir) {
  const fs::path config = fs::path(dir) / "config";
  fs::create_directories(config);
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", config / "cofrax.xml");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", config / "cofrax.dtd");
  std::ofstream(config / "cofrax_local.xml")
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
      << "<config-values>\n"
      << Setting("Cofrax.Core.LogfileDir", dir) << Setting("Cofrax.Core.DatfileDir", dir)
      << Setting("Cofrax.Core.Velm.ConfigDir", config.string())
      << Setting("Cofrax.Core.Velm.Environment", "fuzz") << "</config-values>\n";
  const std::string registry = dir + "registry.ini";
  ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
  kx_platform_ns::RegKey key;
  if (key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                 kx_platform_ns::KEY_ALL_ACCESS) != kx_platform_ns::ERROR_SUCCESS ||
      key.SetString(BriskoNS::kFileLocationValue, config.string()) != kx_platform_ns::ERROR_SUCCESS)
    kx_stream_fuzz::Fail("registry file of the run");
}

// A listener on one route table whose session is the unconnected one every callback starts with.
class Unsubscribed : public ks::SubjectListener {
 public:
  explicit Unsubscribed(std::span<const ks::DispatchRow> table)
      : SubjectListener(table), m_table(table) {}
  kx_stream_ns::QELmSession& IdleSession() { return ListenSession(); }
  bool KnownMarker(int32_t marker) const {
    return marker == 0 || std::any_of(m_table.begin(), m_table.end(),
                                      [&](const auto& row) { return row.line == marker; });
  }

 private:
  std::span<const ks::DispatchRow> m_table;
};

void CheckTraders() {
  using namespace kx_deprecated_core_ns;
  for (const TraderDB& entry : detail::Table().entries)
    if (entry.iDeleteFlag != -1 && !TLIsValidTraderIdentity(entry.stTrader))
      kx_stream_fuzz::Fail("a trader the files cannot hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Unsubscribed* listeners[] = {
      new Unsubscribed(ks::ServerStatusRoutes()), new Unsubscribed(ks::PeerRoutes()),
      new Unsubscribed(ks::LocalServerRoutes()), new Unsubscribed(ks::AdministrationRoutes()),
      new Unsubscribed(ks::InboxRoutes())};
  static const bool ready = [] {
    // Refusals and failed sends are logged; no logger runs here to take them.
    kx_log::GetDefaultLogger().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    kx_log::GetMainLog().SetSeverityThreshold(kx_log::kSeverityCriticalError);
    // The risk module's files go to a private folder; the server's address is 10.0.0.1.
    UseSampleConfiguration(kx_risk_fuzz::Environment().Dir());
    kx_deprecated_core_ns::TLCacheLocalAddress();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  Unsubscribed& listener = *listeners[(flags & 7) % 5];
  ks::ServerState& state = ks::GetServerState();
  state.servedExchanges = {0};
  state.statusCode = flags & 8 ? ks::kStatusServing : ks::kStatusStarting;
  state.statusCallerKind = flags & 0x10 ? 1 : 0;
  // A call-stack dump was just written: requested dumps stay out of the run.
  state.lastRequestedDump = ks::GetServerClock().NowSeconds();

  const kx_stream_ns::QELmSubject subject(0, "KXQEL.VS.VS.0");
  const kx_stream_ns::QELmInbox handle;
  kx_stream_fuzz::ForEachMessage(data + 1, data + size, [&](kx_stream_ns::Streamable& object) {
    listener.onData(listener.IdleSession(), subject, nullptr, &object, handle);
    if (!listener.KnownMarker(listener.LineMarker()))
      kx_stream_fuzz::Fail("a line marker of no row of the listener");
    CheckTraders();
  });
  return 0;
}

#ifdef KX_LISTENER_DISPATCH_FUZZ_SEEDS
// Writes the seed corpus into the directory given as the argument.
#include "messages/server/data_stream_messages.h"
#include "messages/server/process.h"
#include "messages/server/status_pkt.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/trader_limit.h"
#include "risk/trd_limit_del.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "stream/sar_array.h"
#include "stream/trn_code_values.h"

namespace {

using kx_stream_fuzz::Bytes;
using namespace kx_stream_ns;  // NOLINT(build/namespaces): the transaction codes

constexpr uint32_t kServer = 0x0100000A;  // 10.0.0.1, the server
constexpr uint32_t kClient = 0x0900000A;  // 10.0.0.9, a client or a peer

void Chunk(Bytes& out, Streamable& message) {
  kx_stream_fuzz::AppendChunk(out, kx_stream_fuzz::Encode(message));
}

kx_core_ns::SAR_char Text(const std::string& text, uint32_t size) {
  kx_core_ns::SAR_char chars(size);
  std::memcpy(chars.GetArray(), text.data(), std::min<size_t>(text.size(), size - 1));
  return chars;
}

template <typename Carrier>
void Carried(Bytes& out, int32_t code, Streamable* payload, int32_t requestId = kClient) {
  Carrier carrier;
  carrier.header.trnCode = code;
  carrier.header.requestId = requestId;
  carrier.header.connectionId = 7;
  if (payload != nullptr) carrier.SetPayload(payload, false);
  Chunk(out, carrier);
}

// A limit record from the client or peer, for this server.
void Address(kx_deprecated_core_ns::TrdLimitHeader& record, int32_t code) {
  record.trnCode = code;
  in_addr from{}, to{};
  from.s_addr = kClient;
  to.s_addr = kServer;
  record.SetIP(from);
  record.SetClientIP(to);
}

template <typename Record>
void Limit(Bytes& out, int32_t code, const char* key = "MGT1") {
  Record record;
  Address(record, code);
  if constexpr (std::is_same_v<Record, kx_deprecated_core_ns::LCTraderLimit>)
    record.szLimitTrader = key;
  Chunk(out, record);
}

void Begin(Bytes& out, const char* member) {
  kx_deprecated_core_ns::TraderLimit record;
  Address(record, KX_TRDLIMIT_BEGIN);
  std::strncpy(record.stTraderInfo.szMember, member, sizeof record.stTraderInfo.szMember - 1);
  std::strcpy(record.stTraderInfo.szGroup, "G");
  std::strcpy(record.stTraderInfo.szTrader, "T1");
  record.stTraderInfo.szBofAccount = "ACC1";
  Chunk(out, record);
}

// A client's change train for one trader and its validation.
void ChangeTrain(Bytes& out, const char* member) {
  kx_core_ns::SAR_char admin = Text("alice", 32);
  Carried<kx_core_ns::Reply>(out, KX_TRDLIMIT_START, &admin);
  Begin(out, member);
  Limit<kx_deprecated_core_ns::LCTraderLimit>(out, KX_EXCHTRD_BEGIN);
  Limit<kx_deprecated_core_ns::LCExchTraderLimitList>(out, KX_EXCHTRD_REPLY);
  Limit<kx_deprecated_core_ns::LCExchTraderLimitList>(out, KX_EXCHTRD_END);
  Limit<kx_deprecated_core_ns::LCTraderLimit>(out, KX_PRDLIMIT_BEGIN);
  Limit<kx_deprecated_core_ns::LCProductLimitList>(out, KX_PRDLIMIT_REPLY);
  Limit<kx_deprecated_core_ns::LCProductLimitList>(out, KX_PRDLIMIT_END);
  Limit<kx_deprecated_core_ns::LCTraderLimit>(out, KX_TRDLIMIT_END);
  kx_core_ns::Header validation;
  validation.trnCode = KX_TRDLIMIT_VALIDATION;
  validation.connectionId = 77;
  Chunk(out, validation);
}

// A peer's answers to an all-traders request and one trader's train, one item naming four
// identifiers.
void PeerAnswers(Bytes& out) {
  Carried<kx_core_ns::Request>(out, KX_ALL_TRADERS_REQUEST, nullptr);
  kx_core_ns::SAR_char key = Text("MGT1", 64);
  Carried<kx_core_ns::Request>(out, KX_TRDLIMIT_REQUEST, &key);
  kx_core_ns::SAR_char empty = Text("", 1248);
  Carried<kx_core_ns::Reply>(out, KX_ALL_TRADERS_BEGIN, &empty, kServer);
  kx_core_ns::SAR_char items = Text("M,G,T1;A,B,G,T;M,,G,T2;", 1248);
  Carried<kx_core_ns::Reply>(out, KX_ALL_TRADERS_REPLY, &items, kServer);
  Carried<kx_core_ns::Reply>(out, KX_ALL_TRADERS_END, &empty, kServer);
  Begin(out, "M");
  Limit<kx_deprecated_core_ns::LCTraderLimit>(out, KX_EXCHTRD_BEGIN);
  Limit<kx_deprecated_core_ns::LCExchTraderLimitList>(out, KX_EXCHTRD_END);
  Limit<kx_deprecated_core_ns::LCTraderLimit>(out, KX_TRDLIMIT_END);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];

  Bytes status{0 | 8};
  kx_core_ns::SAR_StatusPKT packets(1);
  packets.GetArray()[0].serverCode = 1;
  packets.GetArray()[0].status = 4;
  Carried<kx_core_ns::Reply>(status, KX_SRV_STAT_REPLY, &packets);
  kx_core_ns::Header header;
  header.trnCode = KX_SRV_STAT_REPLY;
  Chunk(status, header);
  kx_stream_fuzz::SaveSeed(dir, "status", status);

  Bytes peer{1 | 8};
  PeerAnswers(peer);
  kx_stream_fuzz::SaveSeed(dir, "peer_answers", peer);

  Bytes local{2 | 8};
  kx_core_ns::Process process;
  process.iService = 3;
  Carried<kx_core_ns::Request>(local, KX_PROC_STAT_REQUEST, &process);
  Carried<kx_core_ns::Reply>(local, KX_PROC_STAT_DUMP, &process);
  kx_stream_fuzz::SaveSeed(dir, "local_servers", local);

  Bytes change{3 | 8};
  ChangeTrain(change, "M");
  ChangeTrain(change, "A;B");
  kx_stream_fuzz::SaveSeed(dir, "administration_change", change);

  // A deletion writes the traders list (synced to disk): a seed of its own, kept short.
  Bytes deletion{3 | 8};
  kx_deprecated_core_ns::TrdLimitDel request;
  std::strcpy(request.szTrader, "MGT1");
  std::strcpy(request.szAdmin, "alice");
  Carried<kx_core_ns::Request>(deletion, KX_TRDLIMIT_DELETE, &request);
  kx_stream_fuzz::SaveSeed(dir, "administration_deletion", deletion);

  Bytes inbox{4 | 8 | 0x10};
  PeerAnswers(inbox);
  for (const int32_t type : {0, 1, 2}) {
    kx_datastream_ns::DataStreamSetupRequest setup;
    setup.SetReceiverText("Velmserv on 10.0.0.9");
    setup.SetXferType(type);
    Chunk(inbox, setup);
  }
  kx_core_ns::Header validation;
  validation.trnCode = KX_TRDLIMIT_VALIDATION;
  Chunk(inbox, validation);
  Carried<kx_core_ns::Reply>(inbox, KX_SRV_STAT_REPLY, &packets);
  kx_stream_fuzz::SaveSeed(dir, "inbox", inbox);
  return 0;
}
#endif
