// A soak of the whole system on two hosts (two network namespaces, a daemon stand-in and a
// velmserv on each, servers on the harness's ten-times clock). On each host a client process of
// this program, running in the host's namespace, works its own server at a steady rate:
// - limit changes for new traders, each timed until its risk file is on the other host;
// - exchange-trader logins under pam_wrapper: the right password mostly, and in each cycle of
//   ten three wrong ones from a second address, which lock the account there, an unlock of that
//   address, and the right password from it again, so the locked-accounts table stays small;
// - product updates as a local price server sends them (one product's margin changed, the
//   modified products pushed), each timed until the other host's table file holds it.
// Once a minute the program prints for each host its server's resident memory and open
// descriptors, the buffers in use in that host's pool, the changes and their time to the other
// host (p50, p99; those not there yet counted apart), the login answers by kind, and the product
// updates sent and seen on the other host; at the end a "growth:" line gives each figure's slope
// per minute after the first minute, to read off that nothing grows without bound; then whether
// both product tables are equal once the updates stop, and which changes never reached the other
// host.
// Not part of the test suite; needs root for the namespaces (otherwise it says why and exits 0).
//   build/bench/soak [--minutes=10] [--minute-seconds=60] [--changes-per-second=2]
//                    [--logins-per-second=2] [--product-updates-per-second=0.5]
#include <arpa/inet.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/exchange_ids.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/account.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/transport/pool/kxm_pool.h"
#include "messaging/transport/pool/mm_shared_pool.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_manager.h"
#include "products/product_table.h"
#include "products/pt_environment.h"
#include "products/pt_service.h"
#include "products/test/pt_table_builder.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "tests/products_protocol/price_server.h"
#include "tests/velmserv/login_client.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/pam_wrapper.h"
#include "testsupport/run_in_child.h"
#include "testsupport/run_on_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "transfer/transfer_environment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kx_velmserv_test;

// The sample configuration serves exchange EXCH0 (0); the harness's environment is "uat".
constexpr const char* kTableFile = "KXProdTbl_EXCH0_UAT.dat";
constexpr int kProductsPerType = 10;
// Where local servers send to the velmserv of their host.
constexpr const char* kToServer = "_LOCAL.KXQEL.Server2VelmSrvr";
// What the client process of each host reads from its environment.
constexpr const char* kRoleDir = "KX_SOAK_ROLE_DIR";
constexpr const char* kRoleHost = "KX_SOAK_ROLE_HOST";
constexpr const char* kRoleServer = "KX_SOAK_ROLE_SERVER";
constexpr const char* kRolePeerData = "KX_SOAK_ROLE_PEER_DATA";
constexpr const char* kRolePeerConfig = "KX_SOAK_ROLE_PEER_CONFIG";
constexpr const char* kRoleRates = "KX_SOAK_ROLE_RATES";

struct Options {
  int minutes = 10;
  int minuteSeconds = 60;
  double changesPerSecond = 2;
  double loginsPerSecond = 2;
  double productUpdatesPerSecond = 0.5;
  bool role = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--minutes=")) {
      options.minutes = std::max(1, std::atoi(v));
    } else if (const char* v = value("--minute-seconds=")) {
      options.minuteSeconds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--changes-per-second=")) {
      options.changesPerSecond = std::max(0.1, std::atof(v));
    } else if (const char* v = value("--logins-per-second=")) {
      options.loginsPerSecond = std::max(0.1, std::atof(v));
    } else if (const char* v = value("--product-updates-per-second=")) {
      options.productUpdatesPerSecond = std::max(0.01, std::atof(v));
    } else if (arg == "--role") {
      options.role = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

// Buffers of the first bank of this process's pool that are not on its free list.
long PoolBuffersInUse() {
  const auto pool = kxm::ipc::cPoolManager::Instance()->GetPool();
  if (!pool || !pool->Pool()) return -1;
  const kx_smq_ns::BankHeader bank = pool->Pool()->Bank0();
  return static_cast<long>(bank.BufferCount().Acquire()) -
         static_cast<long>(kx_smq_ns::lists::Count(bank.FreeBufferList()));
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A table file of exchange 0 at version 3: tick table T1 and kProductsPerType products of types 1
// and 2, as the price servers of both hosts start with.
std::string TableFile() {
  std::string products;
  for (int type = 1; type <= 2; ++type)
    for (int i = 0; i < kProductsPerType; ++i) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "P%d_%03d; %d %d 10 0 2 1 0 0 1 100 USD; T1; A%d; Product|%d|of|type|%d;\r\n",
                    type, i, type, 100 + i, i, i, type);
      products += line;
    }
  return "3\r\n1\r\n8\r\n1\r\nT1; 2\r\n100 1\r\n500 5\r\n0 EXCH0; " +
         std::to_string(2 * kProductsPerType) + "\r\n" + products;
}

// The product line's start in a table file once the product carries `margin`.
std::string ProductLine(int type, int i, int margin) {
  char line[64];
  std::snprintf(line, sizeof line, "P%d_%03d; %d %d ", type, i, type, margin);
  return line;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- the client process on one host ----------------------------------------------------------

using kx_products_test::PriceServer;
using kx_products_test::PriceServerEnvironment;

// Updates the server refused (it was busy with a peer's update, say).
std::atomic<int> g_refusedUpdates{0};

int CountRefusals(int32_t code, int32_t, int32_t, kx_core_ns::PTEvent*, intptr_t) {
  if (code == kx_stream_ns::KX_PRODTBL_FAILED) ++g_refusedUpdates;
  return 1;
}

// The events of a client process, one a line, appended to its file for the parent to count:
// "C" change sent, "L <ms>" change on the other host, "A <code>" login answer (0: none),
// "U" product update sent, "X" not sent as the own table was busy, "F" refused by the server,
// "V <ms>" update in the other host's file, "P <n>" pool buffers in use.
class Events {
 public:
  explicit Events(const fs::path& file) : m_file(std::fopen(file.c_str(), "a")) {}
  ~Events() {
    if (m_file) std::fclose(m_file);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  void Add(char kind, double value = 0) {
    if (!m_file) return;
    std::fprintf(m_file, "%c %.1f\n", kind, value);
    std::fflush(m_file);
  }

 private:
  std::FILE* m_file;
};

struct Rates {
  double changes = 2, logins = 2, productUpdates = 0.5;
};

Clock::duration Every(double perSecond) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / perSecond));
}

int RunRole() {
  const fs::path dir = std::getenv(kRoleDir);
  const int host = std::atoi(std::getenv(kRoleHost));
  const uint32_t server = Address(std::getenv(kRoleServer));
  const fs::path peerData = std::getenv(kRolePeerData);
  const fs::path peerTable = fs::path(std::getenv(kRolePeerConfig)) / kTableFile;
  Rates rates;
  if (std::sscanf(std::getenv(kRoleRates), "%lf %lf %lf", &rates.changes, &rates.logins,
                  &rates.productUpdates) != 3)
    return 2;
  kx_core_ns::ResetUseEnhancedDHParam();

  LoginClient client(server);
  if (!client.Open()) return 3;
  kx_stream_ns::QELmSession& session = client.session.Session();
  PriceServerEnvironment environment(server);
  kx_core_ns::SetTransferEnvironment(&environment);
  kx_core_ns::SetPTEnvironment(&environment);
  kx_core_ns::AddExchangeId(0);
  kx_products_test::BuildTable(0, {{1, kProductsPerType}, {2, kProductsPerType}}, 1);
  int attached = 0;
  kx_test::RunOnLoop(session, [&] {
    attached = kx_core_ns::PTAttachToProdTblEventLoop(&session, CountRefusals, 0);
  });
  if (attached != 1) return 4;
  PriceServer priceServer;
  if (session.CreateListener(kLocalServers, priceServer).Entry() == nullptr) return 5;

  kx_test::WriteText(dir / "listening", "");
  if (!kx_test::WaitUntil([&] { return fs::exists(dir / "go"); }, std::chrono::minutes(3)))
    return 6;
  if (!client.WaitForServer(0)) return 7;

  Events events(dir / "events");
  ScriptedClient admin(session);
  const uint32_t adminAddress = Address("127.0.0.5");
  const char* const prefix = host == 0 ? "A" : "B";
  const std::string right = "10.0." + std::to_string(host) + ".1";
  const std::string locked = "10.0." + std::to_string(host) + ".2";
  // This host's price server changes products of its own type only.
  const int type = host + 1;
  std::map<std::string, Clock::time_point> changes;  // trader: when its change was sent
  struct Update {
    std::string line;
    Clock::time_point sent;
  };
  std::map<int, Update> updates;  // product number: the newest update of it not seen yet
  int changeCount = 0, loginCount = 0, updateCount = 0;
  Clock::time_point nextChange = Clock::now(), nextLogin = nextChange, nextUpdate = nextChange,
                    nextPool = nextChange;
  while (!fs::exists(dir / "stop")) {
    const Clock::time_point now = Clock::now();
    if (now >= nextChange) {
      KX_GCC_FALSE_RESTRICT_BEGIN
      const std::string trader = prefix + std::to_string(++changeCount);
      KX_GCC_FALSE_WARNING_END
      admin.Change(adminAddress, server, trader);
      changes.emplace(trader, Clock::now());
      events.Add('C');
      nextChange += Every(rates.changes);
    }
    if (now >= nextLogin) {
      // A cycle of ten: five right passwords, three wrong ones from the second address (the
      // third locks it there), its unlock, and the right password from it.
      const int step = loginCount++ % 10;
      if (step < 5) {
        events.Add('A', client.Code("TRD1", "right", right.c_str()));
      } else if (step < 8) {
        events.Add('A', client.Code("TRD1", "wrong", locked.c_str()));
      } else if (step == 8) {
        client.Unlock("TRD1", locked.c_str(), adminAddress,
                      "KXQEL.TEST.UNLOCK.REPLY." + std::to_string(::getpid()));
      } else {
        events.Add('A', client.Code("TRD1", "right", locked.c_str()));
      }
      nextLogin += Every(rates.logins);
    }
    if (now >= nextUpdate) {
      const int i = updateCount % kProductsPerType;
      const int margin = 1000 + updateCount++;
      int32_t id = 0;
      kx_test::RunOnLoop(session, [&] {
        kx_core_ns::PTSetModifiedFlags(0, 0);
        kx_core_ns::ProductRecord record = kx_products_test::NumberedProduct(0, type, i);
        record.margin = margin;
        kx_core_ns::PTSetProduct(&record, false);
        id = kx_core_ns::_UpdateProdTable(0, kToServer, kx_core_ns::PT_SEND_MODIFIED_PRODUCTS);
      });
      if (id > 0) {
        updates[i] = {ProductLine(type, i, margin), Clock::now()};
        events.Add('U');
      } else {
        events.Add('X');
      }
      nextUpdate += Every(rates.productUpdates);
    }
    for (int refused = g_refusedUpdates.exchange(0); refused > 0; --refused) events.Add('F');
    if (now >= nextPool) {
      events.Add('P', static_cast<double>(PoolBuffersInUse()));
      nextPool += std::chrono::seconds(1);
    }
    for (auto it = changes.begin(); it != changes.end();) {
      if (fs::exists(peerData / ("M1G1" + it->first + ".rsk"))) {
        events.Add('L', Milliseconds(Clock::now() - it->second));
        it = changes.erase(it);
      } else {
        ++it;
      }
    }
    if (!updates.empty()) {
      const std::string table = ReadFile(peerTable);
      for (auto it = updates.begin(); it != updates.end();) {
        if (table.find(it->second.line) != std::string::npos) {
          events.Add('V', Milliseconds(Clock::now() - it->second.sent));
          it = updates.erase(it);
        } else {
          ++it;
        }
      }
    }
    const Clock::time_point next = std::min({nextChange, nextLogin, nextUpdate, nextPool});
    (void)kx_test::WaitUntil([&] { return Clock::now() >= next; }, std::chrono::milliseconds(20));
  }
  kx_test::RunOnLoop(session, [] { kx_core_ns::PTDetachFromProdTblEventLoop(); });
  priceServer.CloseAndWait(true);
  client.session.Close();
  kx_core_ns::SetPTEnvironment(nullptr);
  kx_core_ns::SetTransferEnvironment(nullptr);
  return 0;
}

// --- the parent: servers, clients and the table ------------------------------------------------

// One host's figures of one minute.
struct Minute {
  long rss = 0, fds = 0, pool = -1;
  int changes = 0, updates = 0, busy = 0, refused = 0;
  std::vector<double> arrivals, seen;
  std::map<int, int> answers;  // code: count
};

// Reads the events appended since the last call (whole lines only).
class EventReader {
 public:
  explicit EventReader(fs::path file) : m_file(std::move(file)) {}
  void Read(Minute& minute) {
    const std::string text = ReadFile(m_file);
    size_t at = m_offset;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const char kind = text[at];
      const double value = std::atof(text.c_str() + at + 2);
      switch (kind) {
        case 'C':
          ++minute.changes;
          break;
        case 'L':
          minute.arrivals.push_back(value);
          break;
        case 'A':
          ++minute.answers[static_cast<int>(value)];
          break;
        case 'U':
          ++minute.updates;
          break;
        case 'X':
          ++minute.busy;
          break;
        case 'F':
          ++minute.refused;
          break;
        case 'V':
          minute.seen.push_back(value);
          break;
        case 'P':
          minute.pool = static_cast<long>(value);
          break;
        default:
          break;
      }
    }
    m_offset = at;
  }

 private:
  fs::path m_file;
  size_t m_offset = 0;
};

// Least-squares slope per minute of `values` (one per minute).
double Slope(const std::vector<double>& values) {
  const double n = static_cast<double>(values.size());
  if (values.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += values[i];
    sxx += x * x;
    sxy += x * values[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.role) return RunRole();

  kx_test::TempDir pamDir;
  const std::vector<std::string> pam =
      kx_test::PamMatrixEnvironment(pamDir.Path(), {"MEM1GRPTRD1:right"});
  if (pam.empty()) {
    std::printf("soak: skipped: pam_wrapper with pam_matrix is not installed\n");
    return 0;
  }
  TwoServers servers;
  if (!servers.Ready()) {
    std::printf("soak: skipped: %s\n", servers.Error().c_str());
    return 0;
  }
  for (int host = 0; host < 2; ++host) {
    ServerRun& server = servers.Server(host);
    for (const std::string& entry : pam) server.AddEnvironment(entry);
    server.WriteDataFile("KXDHParam.dat", kx_dh_test::Group1024());
    kx_test::WriteText(server.Config() / kTableFile, TableFile());
  }

  // The clients listen before the servers start: they take the key-exchange parameters from the
  // servers' first broadcasts.
  kx_test::TempDir roleDirs[2];
  pid_t roles[2] = {-1, -1};
  char rates[96];
  std::snprintf(rates, sizeof rates, "%g %g %g", options.changesPerSecond, options.loginsPerSecond,
                options.productUpdatesPerSecond);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int host = 0; host < 2; ++host) {
    const int peer = 1 - host;
    roles[host] = servers.Hosts().Spawn(
        host, {self, "--role"},
        {std::string(kRoleDir) + "=" + roleDirs[host].Path().string(),
         std::string(kRoleHost) + "=" + std::to_string(host),
         std::string(kRoleServer) + "=" + servers.Hosts().At(host).m_address,
         std::string(kRolePeerData) + "=" + servers.Server(peer).Data().string(),
         std::string(kRolePeerConfig) + "=" + servers.Server(peer).Config().string(),
         std::string(kRoleRates) + "=" + rates,
         "KXM_SMQ_REQUEST_PORT=" + std::to_string(servers.Daemon(host).Port()),
         "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests", "KXMAPI_LOG_TYPE=STDERR",
         "KX_REGISTRY_FILE=" + servers.Server(host).RegistryFile()},
        roleDirs[host].File("stdout"), roleDirs[host].File("stderr"));
  }
  const auto stopRoles = [&] {
    for (int host = 0; host < 2; ++host) {
      kx_test::WriteText(roleDirs[host].Path() / "stop", "");
      if (roles[host] > 0) (void)kx_test::WaitChild(roles[host], std::chrono::seconds(60));
    }
  };
  const auto fail = [&](const char* what) {
    std::fprintf(stderr, "soak: %s\n%s", what, servers.AllText().c_str());
    for (int host = 0; host < 2; ++host)
      std::fprintf(stderr, "client %d:\n%s", host,
                   kx_test::ReadText(roleDirs[host].File("stderr")).c_str());
    stopRoles();
    return 1;
  };
  if (!kx_test::WaitUntil([&] {
        return fs::exists(roleDirs[0].Path() / "listening") &&
               fs::exists(roleDirs[1].Path() / "listening");
      }))
    return fail("the clients did not start");
  if (!servers.StartBoth()) return fail("the servers did not start");
  if (!servers.Server(0).WaitForLine(" on " + servers.Hosts().At(1).m_address + " is coming up") ||
      !servers.Server(1).WaitForLine(" on " + servers.Hosts().At(0).m_address + " is coming up"))
    return fail("the servers never saw each other");
  for (int host = 0; host < 2; ++host) kx_test::WriteText(roleDirs[host].Path() / "go", "");

  EventReader readers[2] = {EventReader(roleDirs[0].Path() / "events"),
                            EventReader(roleDirs[1].Path() / "events")};
  std::vector<double> rss[2], fds[2], pool[2];
  int changes[2] = {0, 0}, arrived[2] = {0, 0};
  std::printf(
      "minute host  rss_KiB  fds  pool  changes  to_peer  p50_ms  p99_ms  not_yet  "
      "logins  ok  wrong  locked  none  prod_upd  busy  refused  on_peer  p50_ms\n");
  for (int minute = 1; minute <= options.minutes; ++minute) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(options.minuteSeconds);
    (void)kx_test::WaitUntil([&] { return Clock::now() >= end; },
                             std::chrono::seconds(options.minuteSeconds + 1));
    for (int host = 0; host < 2; ++host) {
      Minute m;
      readers[host].Read(m);
      const pid_t pid = servers.Server(host).Pid();
      m.rss = static_cast<long>(kx_test::ResidentKiB(pid));
      m.fds = static_cast<long>(kx_test::OpenDescriptors(pid));
      changes[host] += m.changes;
      arrived[host] += static_cast<int>(m.arrivals.size());
      int logins = 0;
      for (const auto& [code, n] : m.answers) logins += n;
      std::printf(
          "%6d  %s    %7ld  %3ld  %4ld  %7d  %7zu  %6.0f  %6.0f  %7d  %6d  %3d  %5d  %6d  %4d  "
          "%8d  %4d  %7d  %7zu  %6.0f\n",
          minute, host == 0 ? "A" : "B", m.rss, m.fds, m.pool, m.changes, m.arrivals.size(),
          Percentile(m.arrivals, 0.5), Percentile(m.arrivals, 0.99), changes[host] - arrived[host],
          logins, m.answers[kAccept], m.answers[kReject], m.answers[kLockOut], m.answers[0],
          m.updates, m.busy, m.refused, m.seen.size(), Percentile(m.seen, 0.5));
      rss[host].push_back(static_cast<double>(m.rss));
      fds[host].push_back(static_cast<double>(m.fds));
      pool[host].push_back(static_cast<double>(m.pool));
    }
    std::fflush(stdout);
  }
  std::string growth = "growth:";
  for (int host = 0; host < 2; ++host) {
    // The first minute holds the start-up; the slope is taken over the minutes after it.
    const auto after = [](const std::vector<double>& v) {
      return v.size() > 2 ? std::vector<double>(v.begin() + 1, v.end()) : v;
    };
    char part[200];
    std::snprintf(part, sizeof part,
                  " %s rss %+.1f KiB/min (%+.0f KiB last-first), fds %+.2f/min, pool %+.2f/min;",
                  host == 0 ? "A" : "B", Slope(after(rss[host])),
                  rss[host].back() - after(rss[host]).front(), Slope(after(fds[host])),
                  Slope(after(pool[host])));
    growth += part;
  }
  std::printf("%s minutes %d..%d\n", growth.c_str(), options.minutes > 2 ? 2 : 1, options.minutes);
  stopRoles();
  // Once the updates stop, both servers should hold the same product table.
  const fs::path tables[2] = {servers.Server(0).Config() / kTableFile,
                              servers.Server(1).Config() / kTableFile};
  const bool equal = kx_test::WaitUntil([&] { return ReadFile(tables[0]) == ReadFile(tables[1]); },
                                        std::chrono::seconds(30));
  const auto counter = [](const fs::path& file) {
    const std::string text = ReadFile(file);
    const size_t line = text.find("\r\n");
    return line == std::string::npos
               ? std::string("?")
               : text.substr(line + 2, text.find("\r\n", line + 2) - line - 2);
  };
  std::printf("product tables after the run: %s (counters A %s, B %s)\n",
              equal ? "equal" : "differ", counter(tables[0]).c_str(), counter(tables[1]).c_str());
  // Every change sent to a server should reach the other one: the clients named them A1, A2, ...
  // and B1, B2, ...; what is still missing half a minute after the run is reported.
  const auto missing = [&](int host) {
    int n = 0;
    const fs::path peerData = servers.Server(1 - host).Data();
    for (int i = 1; i <= changes[host]; ++i)
      if (!fs::exists(peerData /
                      ("M1G1" + std::string(host == 0 ? "A" : "B") + std::to_string(i) + ".rsk")))
        ++n;
    return n;
  };
  (void)kx_test::WaitUntil([&] { return missing(0) == 0 && missing(1) == 0; },
                           std::chrono::seconds(30));
  std::printf(
      "changes not on the other host after the run: sent to A %d of %d, sent to B %d of %d\n",
      missing(0), changes[0], missing(1), changes[1]);
  for (int host = 0; host < 2; ++host) servers.Server(host).Stop();
  return 0;
}
