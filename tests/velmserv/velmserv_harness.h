// The velmserv program in process tests: one server in directories of its own against a kxmd
// stand-in, optionally inside one host of the two-host harness; two servers on two hosts, each
// with its own daemon; a scripted session in the test process that records what it receives;
// and the administration client's side of the limit protocol.
#pragma once

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "products/currency_table.h"
#include "risk/lc_trader_limit.h"
#include "risk/risk_environment.h"
#include "stream/carriers.h"
#include "stream/header.h"
#include "testsupport/kxmd_stand_in.h"
#include "testsupport/run_in_child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/two_hosts.h"

namespace kx_velmserv_test {

// The servers' clocks run this many times faster than the wall clock (KX_SERVER_CLOCK_RATE):
// the 30 s and 70 s rules take 3 s and 7 s.
constexpr int kClockRate = 10;
constexpr const char* kAdminSubject = "KXQEL.VS.VQ.0";
constexpr const char* kLocalServers = "_LOCAL.KXQEL.VelmSrvr2Server";

size_t Occurrences(const std::string& text, const std::string& what);
// The time of day in ms of the `nth` line holding `text` in a log ("dd.mm.yyyy hh:mm:ss.mmm |
// ..."); -1 when there is no such line.
int64_t LineTimeMs(const std::string& log, const std::string& text, size_t nth);
// Network byte order.
uint32_t Address(const char* dotted);
in_addr InAddr(uint32_t address);
// Points this process's messaging library at the daemon (its request port, no daemon service
// to start, library log on standard error), before any session.
void UseDaemon(const kx_test::KxmdStandIn& daemon);

// The risk module of the test process working as a server would, to write a server's files or
// to send as a peer: a data directory, an environment name and an address, at a fixed date.
class RiskFixtureEnvironment : public kx_deprecated_core_ns::RiskEnvironment {
 public:
  explicit RiskFixtureEnvironment(std::string environmentName)
      : m_environmentName(std::move(environmentName)) {}
  ~RiskFixtureEnvironment() override;
  // Installed from now on, writing into `dir` as `address` (network byte order).
  void ActAs(const std::filesystem::path& dir, uint32_t address);
  void GetLocalDateTime(kx_coreutils_ns::KXDate& date, kx_coreutils_ns::KXTime& time) override;
  std::string GetLogfileDir() override { return m_dir; }
  std::string GetDatfileDir() override { return m_dir; }
  std::string GetEnvironmentName() override { return m_environmentName; }
  uint32_t GetLocalAddress() override { return m_address; }

 private:
  std::string m_environmentName;
  std::string m_dir;
  uint32_t m_address = 0;
  bool m_installed = false;
};

// Where a server runs: this machine, or one host of a two-host harness.
struct Place {
  const kx_test::TwoHosts* hosts = nullptr;
  int host = 0;
};

// One velmserv in a directory of its own: configuration (the sample "cofrax.xml" with
// `settings` in "cofrax_local.xml"), logs, data and registry file. It can be stopped, killed and
// started again on the same directories.
class ServerRun {
 public:
  ServerRun(const kx_test::KxmdStandIn& daemon, uint16_t configPort,
            const std::map<std::string, std::string>& settings = {}, Place place = {},
            int clockRate = kClockRate);
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  // A file in the server's data directory, written before the start.
  void WriteDataFile(const std::string& name, const std::string& text) const;
  // "NAME=value" added to the server's environment at its next start (a later one of the same
  // name wins).
  // Adds "NAME=value", in the place of an entry of the same name.
  void AddEnvironment(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(m_environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    m_environment.push_back(entry);
  }
  // The program its next start runs, in place of velmserv (a test build of it).
  void UseProgram(std::string path) { m_program = std::move(path); }
  bool Start();
  pid_t Pid() const { return m_pid; }
  bool Running() const { return m_pid > 0; }
  std::filesystem::path Config() const { return dir.Path() / "config"; }
  std::filesystem::path Logs() const { return dir.Path() / "logs"; }
  std::filesystem::path Data() const { return dir.Path() / "data"; }
  std::string RegistryFile() const { return dir.File("registry.ini"); }
  // The server's own log, and that with the shared "KX" log and its console output.
  std::string MainLog() const;
  std::string AllText() const;
  bool WaitForLine(const std::string& line, size_t times = 1,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  bool WaitForMainLogLine(const std::string& line, size_t times) const;
  // Waits (a minute at most) until the server completed its start-up `times` times.
  bool WaitReady(size_t times = 1) const;
  // The start-ups its runs completed so far.
  size_t StartUps() const;
  // The process ended by itself (it is not reaped: Wait() tells how).
  bool Ended() const;
  // SIGTERM and wait; SIGKILL and wait; wait for an end of its own.
  kx_test::ChildEnd Stop();
  kx_test::ChildEnd Kill();
  kx_test::ChildEnd Wait();

  kx_test::TempDir dir;

 private:
  std::vector<std::string> m_environment;
  std::string m_program;
  Place m_place;
  pid_t m_pid = -1;
  int m_starts = 0;
};

// Two hosts (two network namespaces joined by a veth pair), a kxmd stand-in multicasting on
// each (every service leaving the host; `kxmdArgs` add to that), and a velmserv on each whose
// messaging interface is its host's address. Nothing is started until Start(); `settings` apply to
// both servers (per-host ones are added with Server(h).AddEnvironment or by writing files before
// the start). The servers' clocks run `clockRate` times faster than the wall clock.
class TwoServers {
 public:
  explicit TwoServers(const std::map<std::string, std::string>& settings = {},
                      const std::vector<std::string>& kxmdArgs = {}, int clockRate = kClockRate);
  ~TwoServers();
  TwoServers(const TwoServers&) = delete;
  TwoServers& operator=(const TwoServers&) = delete;

  // True once both hosts and both daemons run; Error() tells why not.
  bool Ready() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  const kx_test::TwoHosts& Hosts() const { return m_hosts; }
  kx_test::KxmdStandIn& Daemon(int host) { return *m_daemons[host != 0 ? 1 : 0]; }
  ServerRun& Server(int host) { return *m_servers[host != 0 ? 1 : 0]; }
  // The server's address on its host, network byte order.
  uint32_t ServerAddress(int host) const;
  // Starts both servers and waits until both completed their start-up.
  bool StartBoth();
  // After the host's daemon ended (Daemon(host).Kill() or Stop()), starts a new one on the same
  // request and configuration ports, where its server and clients find it again.
  bool StartDaemonAgain(int host);
  // This process becomes a messaging client of the host's daemon: it enters the host's network
  // namespace and points the messaging library at the daemon. Call before any session exists
  // (and before other threads start, so that the whole process moves).
  bool BecomeClientOf(int host);
  // Both servers' texts, labelled, for failure messages.
  std::string AllText() const;

 private:
  kx_test::TwoHosts m_hosts;
  std::unique_ptr<kx_test::KxmdStandIn> m_daemons[2];
  std::unique_ptr<ServerRun> m_servers[2];
  std::vector<std::string> m_kxmdArgs;
  std::string m_error;
};

// What the scripted session saw of one message.
struct Seen {
  std::string subject;
  std::string className;
  int32_t trnCode = 0;
  int32_t trnNumber = 0;
  int32_t exchange = 0;
  int32_t nElements = 0;
  int32_t requestId = 0;
  int32_t connectionId = 0;
  uint32_t senderAddress = 0;  // of a limit record
  kx_stream_ns::QELmSubject replySubject;
  std::string version;  // attachment 194
  std::string text;     // a request's or reply's text payload, up to its first NUL
  std::vector<kx_core_ns::StatusPKT> packets;
  std::chrono::steady_clock::time_point at;
};

size_t CountSeen(const std::vector<Seen>& seen, const std::function<bool(const Seen&)>& match);

// Records every message it receives; `onMessage`, when set, also sees each object on the
// receive loop.
class Subscriber : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject& subject,
              kx_stream_ns::QELmSender* replyTo, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override;
  // Copies of the messages seen; the tests poll these, so On and Count go through the record
  // under its lock rather than copying all of it.
  std::vector<Seen> All();
  std::vector<Seen> On(const std::string& subject, int32_t trnCode);
  // How many of the messages seen `match` (called under the record's lock).
  size_t Count(const std::function<bool(const Seen&)>& match);
  // Each message seen on `subject` with `trnCode`, in the order received, to `visit` (called under
  // the record's lock).
  void Each(const std::string& subject, int32_t trnCode,
            const std::function<void(const Seen&)>& visit);
  std::function<void(const kx_stream_ns::QELmSubject&, kx_stream_ns::Streamable*)> onMessage;

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
};

// A messaging session of the test process on the sample configuration's service, its receive
// loop on a thread of its own, with the subscriber listening on the given subjects.
class ScriptedSession {
 public:
  ScriptedSession() = default;
  ~ScriptedSession();
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  // Starts the messaging library once per process (KXM_SMQ_REQUEST_PORT names the daemon), the
  // session, the listeners, and its loop; false when any of it failed.
  bool Open(const std::vector<std::string>& subjects);
  bool Listen(const std::string& subject);
  kx_stream_ns::QELmSession& Session() { return *m_session; }
  void Send(const std::string& subject, kx_stream_ns::Streamable& message);
  void Close();

  Subscriber subscriber;

 private:
  std::unique_ptr<kx_stream_ns::detail::QELmFiniHelper> m_library;
  std::unique_ptr<kx_stream_ns::QELmSession> m_session;
  std::thread m_loop;
};

// The administration client's side of the limit protocol, on the administration request subject
// "KXQEL.VQ.VS.1" (or the one given), for trader M1/G1/T1 unless told otherwise.
class ScriptedClient {
 public:
  explicit ScriptedClient(kx_stream_ns::QELmSession& session, std::string subject = "KXQEL.VQ.VS.1")
      : m_session(&session), m_subject(std::move(subject)) {}
  const std::string& Subject() const { return m_subject; }
  // Every message from now on names `reply` as its reply subject: the client the server knows by
  // its address and that reply subject.
  void ReplyTo(const kx_stream_ns::QELmSubject& reply) { m_reply = reply; }
  void Send(const std::string& subject, kx_stream_ns::Streamable& message);
  // A validation request; the answer on "KXQEL.VS.VQ.0" carries `id` back as its request id.
  void Validate(int32_t id);
  void Start(uint32_t client, const char* admin);
  void Begin(uint32_t client, const char* member = "M1", const char* group = "G1",
             const char* trader = "T1", const char* bofAccount = "BO1");
  // The records of one trader's change after its BEGIN, ending with the END for `server`:
  // accounts and product limits, each as BEGIN, REPLY and END; the account list empty, or with
  // the account XM/XG/`account` of exchange 0.
  void ChangeRecords(uint32_t client, uint32_t server, const char* limitTrader = "M1G1T1",
                     const char* account = nullptr);
  // A whole change for a new trader M1/G1/`trader` from `client`: START, BEGIN, the trader's
  // record, the exchange-trader list (empty, or the one account), an empty product list, and the
  // END naming `server`.
  void Change(uint32_t client, uint32_t server, const std::string& trader,
              const char* account = nullptr);
  // A deletion of the trader `key` from `client`, which `server` passes on to the clients.
  void Delete(uint32_t client, uint32_t server, const std::string& key);
  template <typename Record>
  void Limit(int32_t trnCode, uint32_t client, uint32_t server = 0,
             const char* limitTrader = "M1G1T1") {
    Record record;
    record.trnCode = trnCode;
    record.SetIP(InAddr(client));
    record.SetClientIP(InAddr(server));
    if constexpr (std::is_same_v<Record, kx_deprecated_core_ns::LCTraderLimit>)
      record.szLimitTrader = limitTrader;
    Send(m_subject, record);
  }

 private:
  kx_stream_ns::QELmSession* m_session;
  std::string m_subject;
  kx_stream_ns::QELmSubject m_reply;
};

// A scripted peer's status reply: a risk server at `dotted` that serves exchange 0 with the
// risk update counter and status flags given (8: it sends risk files by data stream); its
// tables and configuration are not newer than a server's.
kx_core_ns::Reply RiskPeerStatus(const char* dotted, uint32_t counter, uint32_t statusFlags = 0);
// The last risk update counter the server at `address` (network byte order) advertised in a
// status broadcast as serving; -1 before any.
int64_t AdvertisedRiskCounter(Subscriber& subscriber, uint32_t address);
// Decodes a "CurrencyTbl.dat"; the count stays 0 when it does not decode.
kx_core_ns::CCurrencyTable ReadCurrencyTable(const std::filesystem::path& file);
// A configuration file's text with its revision count replaced.
std::string ConfigWithRevision(std::string text, int revision);

// Log lines of a server's load that met a partial or damaged file.
extern const char* const kDamagedFileLines[7];
// What is wrong with a server's data directory: left-over temporary files, risk files set aside,
// empty files, traders of the list (member M1, group G1) without their risk file.
std::vector<std::string> PartialFiles(const std::filesystem::path& data);

// Sends validation requests with `id` until the answer to one reaches `subscriber` (listening on
// "KXQEL.VS.VQ.>"), a minute at most: the server's administration listener is up and serving.
bool ValidationAnswered(ScriptedClient& client, Subscriber& subscriber, int32_t id);

// The packets of `count` made-up streams sent from `host` to the group as one program floods it:
// 32 bytes each (a header and 8 bytes), every stream its own global source id. This process must
// be inside `host` (see TwoServers::BecomeClientOf). False when a packet could not be sent.
bool FloodMadeUpStreams(const kx_test::TwoHosts& hosts, int host, int count);
// The PGM streams `host` sends, seen as their packets leave it (from the construction on): each
// stream's identity (global source id, source and destination ports) and the number its last
// data packet or SPM named. This process must be inside `host`; needs root.
class SentStreams {
 public:
  using Key = std::tuple<std::string, uint16_t, uint16_t>;
  SentStreams(const kx_test::TwoHosts& hosts, int host);
  ~SentStreams();
  SentStreams(const SentStreams&) = delete;
  SentStreams& operator=(const SentStreams&) = delete;
  bool Ready() const { return m_socket >= 0; }
  // Takes in what left the host since the last call; every stream seen so far.
  const std::map<Key, uint32_t>& Read();

 private:
  uint32_t m_source;  // the host's address, network order
  int m_socket;
  std::map<Key, uint32_t> m_last;
};
// One made-up data packet (a header and 8 zero bytes, right checksum) per stream of `streams`,
// sent from `host` to the group and numbered `ahead` past the stream's last number; or, with
// `announcement`, a made-up source path message naming that number as the stream's edge. This
// process must be inside `host`. False when a packet could not be sent.
bool SendAheadOfStreams(const kx_test::TwoHosts& hosts, int host,
                        const std::map<SentStreams::Key, uint32_t>& streams, uint32_t ahead,
                        bool announcement = false);
// `count` made-up empty data packets per stream of `streams`, numbered from one past the stream's
// last number, each with the trail word that makes its checksum 0; sent from `host` to the group.
bool SendEmptyNextOnStreams(const kx_test::TwoHosts& hosts, int host,
                            const std::map<SentStreams::Key, uint32_t>& streams, uint32_t count);
// Whether everything this process sent on `subject` has left its host (its daemon took what it
// forwards, the offload thread sent what it was given).
bool LeftHost(ScriptedSession& session, const std::string& subject);

// A tmpfs of its own on a folder for one test (root only); unmounted at the end.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(std::filesystem::path dir) : m_dir(std::move(dir)) {
    m_mounted =
        ::geteuid() == 0 && ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=2m,mode=0755") == 0;
  }
  ~SmallFilesystem() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_mounted; }
  // Takes the free space with a file "filler", until a write fails; false when it cannot be made.
  bool Fill() const {
    std::FILE* file = std::fopen((m_dir / "filler").c_str(), "wb");
    if (file == nullptr) return false;
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    std::fclose(file);
    return true;
  }
  void Free() const { std::filesystem::remove(m_dir / "filler"); }

 private:
  std::filesystem::path m_dir;
  bool m_mounted = false;
};

}  // namespace kx_velmserv_test
