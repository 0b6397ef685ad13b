/*
 * Runs velmserv programs as child processes, each with its own configuration, data and log
 * directories, and plays their network peers from inside the test process. A server run is written
 * to disk first, then started, watched through its log text and finally reaped. The two-host setup
 * adds one daemon per host and ties the lifetimes together. On the client side a session thread
 * delivers messages to a subscriber, which records them under a mutex so that the test thread can
 * query them while traffic goes on. The last part builds raw PGM packets and captures those a host
 * sends, so that a test can continue real streams with made-up sequence numbers.
 */
#include "tests/velmserv/velmserv_harness.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "config/cofrax_files.h"
#include "config/test/cofrax_fixture.h"
#include "messaging/client/publisher.h"
#include "messaging/startup/kx_init.h"
#include "messaging/transport/publish/pgm_packet.h"
#include "messaging/transport/publish/pgm_publisher_manager.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "platform/registry.h"
#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/trader_limit.h"
#include "risk/trader_table.h"
#include "risk/trd_limit_del.h"
#include "risk/trd_limit_header.h"
#include "stream/carriers.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "stream/sar_array.h"
#include "stream/trn_code_values.h"
#include "tests/system/thread_stacks.h"
#include "testsupport/gcc_false_warnings.h"
#include "testsupport/wait_until.h"

namespace kx_velmserv_test {

namespace fs = std::filesystem;
using cofrax_test::Value;
using kx_test::FilesText;
using kx_test::WaitUntil;

// The search moves on by one character after each hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Finds the nth occurrence of the text, counted from 1, and reads the time stamp at the start of
// its line. The result is milliseconds since midnight: 12:34:56.789 gives 45296789. The date is
// parsed but left out of the result, so compare only lines of the same day. It is -1 when there
// are fewer than nth occurrences or the line does not start with a full stamp.
int64_t LineTimeMs(const std::string& log, const std::string& text, size_t nth) {
  size_t at = std::string::npos;
  for (size_t i = 0, from = 0; i < nth; ++i, from = at + 1) {
    at = log.find(text, from);
    if (at == std::string::npos) return -1;
  }
  // The line starts after the last newline before the match, or at 0 when the match is in the
  // first line.
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  int day, month, year, hour, minute, second, ms;
  if (std::sscanf(log.c_str() + start, "%d.%d.%d %d:%d:%d.%d", &day, &month, &year, &hour, &minute,
                  &second, &ms) != 7)
    return -1;
  return ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + ms;
}

// The result is in network byte order, as in s_addr, and can be compared with a packet's srvAddr
// directly. Text that is not a dotted IPv4 address leaves the zeroed value, so the result is 0.
uint32_t Address(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

in_addr InAddr(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  return a;
}

// Changes the environment of the calling process, not of a server: servers get their variables
// from ServerRun. The settings stay in force until something overwrites them.
void UseDaemon(const kx_test::KxmdStandIn& daemon) {
  ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
  ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
  ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
}

// The installed environment is this object itself, so it has to be withdrawn before the object
// goes. An object that never ran ActAs leaves the current environment alone.
RiskFixtureEnvironment::~RiskFixtureEnvironment() {
  if (m_installed) kx_deprecated_core_ns::SetRiskEnvironment(nullptr);
}

// The directory and address are set before the object is installed, so nothing can ask it for
// values it does not have yet. The address cache is reset before it is filled again, since an
// address cached earlier could otherwise outlive the switch.
void RiskFixtureEnvironment::ActAs(const fs::path& dir, uint32_t address) {
  m_dir = dir.string() + "/";
  m_address = address;
  kx_deprecated_core_ns::SetRiskEnvironment(this);
  m_installed = true;
  kx_deprecated_core_ns::detail::ResetLocalAddressCache();
  kx_deprecated_core_ns::TLCacheLocalAddress();
}

// A fixed date and time keep what is computed from them the same on each run.
void RiskFixtureEnvironment::GetLocalDateTime(kx_coreutils_ns::KXDate& date,
                                              kx_coreutils_ns::KXTime& time) {
  date = {15, 3, 2025};
  time = {0, 0, 0, 9};
}

// Prepares the directories, configuration and environment but starts nothing, so a test can still
// add files with WriteDataFile before Start. The caller's settings are written after the fixed
// ones.
ServerRun::ServerRun(const kx_test::KxmdStandIn& daemon, uint16_t configPort,
                     const std::map<std::string, std::string>& settings, Place place, int clockRate)
    : m_place(place) {
  fs::create_directories(Config());
  fs::create_directories(Logs());
  fs::create_directories(Data());
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.xml", Config() / "cofrax.xml");
  fs::copy_file(fs::path(KX_ETC_DIR) / "cofrax.dtd", Config() / "cofrax.dtd");
  std::string values = Value("Cofrax.Core.LogfileDir", Logs().string()) +
                       Value("Cofrax.Core.DatfileDir", Data().string()) +
                       Value("Cofrax.Core.Velm.ConfigDir", Config().string()) +
                       Value("Cofrax.Core.Velm.Environment", "uat") +
                       Value("Cofrax.Core.Messaging.Proximity-Specific.Local.Daemon-Port",
                             std::to_string(configPort));
  for (const auto& [key, text] : settings) values += Value(key, text);
  kx_test::WriteText(Config() / "cofrax_local.xml",
                     "<?xml version=\"1.0\"?>\n<!DOCTYPE config-values SYSTEM \"cofrax.dtd\">\n"
                     "<config-values>\n" +
                         values + "</config-values>\n");
  // The registry file names the configuration directory.
  const std::string registry = RegistryFile();
  // The registry calls below run in this process and find their file through this variable, while
  // the child gets the same path through m_environment. The earlier text is kept so that it can be
  // put back once the key is written.
  const char* before = std::getenv("KX_REGISTRY_FILE");
  const std::string previous = before != nullptr ? before : "";
  ::setenv("KX_REGISTRY_FILE", registry.c_str(), 1);
  kx_platform_ns::RegKey key;
  if (key.Create(kx_platform_ns::RegKey::LocalMachine(), BriskoNS::kCofraxRegistryKey,
                 kx_platform_ns::KEY_ALL_ACCESS) != kx_platform_ns::ERROR_SUCCESS ||
      key.SetString(BriskoNS::kFileLocationValue, Config().string()) !=
          kx_platform_ns::ERROR_SUCCESS)
    std::fprintf(stderr, "could not write the registry file %s\n", registry.c_str());
  ::setenv("KX_REGISTRY_FILE", previous.c_str(), 1);
  m_environment = {"KX_REGISTRY_FILE=" + registry,
                   daemon.PortEnvironment(),
                   "KXM_DAEMON_SVC_NAME=kxmd-absent-in-tests",
                   "KXMAPI_LOG_TYPE=STDERR",
                   "KXM_LOG_PATH=" + Logs().string(),
                   "KX_SERVER_CLOCK_RATE=" + std::to_string(clockRate),
                   "NOTIFY_SOCKET"};
}

ServerRun::~ServerRun() {
  // The check matters beyond saving a call: kill with pid -1 signals every process the user may
  // signal, and 0 the caller's own process group. Wait sets m_pid to -1 once the child is reaped.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    kx_test::WaitChild(m_pid, std::chrono::seconds(10));
  }
}

void ServerRun::WriteDataFile(const std::string& name, const std::string& text) const {
  kx_test::WriteText(Data() / name, text);
}

// The first run writes "stdout" and "stderr", the second "stdout.1" and "stderr.1", and AllText
// rebuilds the same names from m_starts. End the previous run first: m_pid holds one process and
// is overwritten here.
bool ServerRun::Start() {
  // Each start keeps its own console output.
  const std::string suffix = m_starts == 0 ? "" : "." + std::to_string(m_starts);
  ++m_starts;
  const std::vector<std::string> argv{m_program.empty() ? KX_VELMSERV_PATH : m_program, "NOSVC",
                                      "-SLEEP", "0"};
  const std::string out = dir.File("stdout" + suffix), err = dir.File("stderr" + suffix);
  m_pid = m_place.hosts != nullptr
              ? m_place.hosts->Spawn(m_place.host, argv, m_environment, out, err)
              : kx_test::SpawnProgram(argv, m_environment, out, err);
  return m_pid > 0;
}

std::string ServerRun::MainLog() const { return FilesText(Logs(), "VELMSERVER_"); }

std::string ServerRun::AllText() const {
  std::string text = MainLog() + FilesText(Logs(), "KX_");
  // At least one round is made, so the names of the first run are tried even before any start.
  // With m_starts at 3 the suffixes are "", ".1" and ".2".
  for (int i = 0; i < std::max(m_starts, 1); ++i) {
    const std::string suffix = i == 0 ? "" : "." + std::to_string(i);
    text += kx_test::ReadText(dir.File("stdout" + suffix)) +
            kx_test::ReadText(dir.File("stderr" + suffix));
  }
  return text;
}

// Counts occurrences in the text gathered so far, output of earlier starts included. After a
// restart, ask for one more than the earlier runs produced, or an old line satisfies the wait at
// once. The line may be any part of a logged line.
bool ServerRun::WaitForLine(const std::string& line, size_t times,
                            std::chrono::milliseconds deadline) const {
  return WaitUntil([&] { return Occurrences(AllText(), line) >= times; }, deadline);
}

bool ServerRun::WaitForMainLogLine(const std::string& line, size_t times) const {
  return WaitUntil([&] { return Occurrences(MainLog(), line) >= times; });
}

namespace {
// WaitReady and StartUps both match this text in the main log, so it has to agree with the
// server's wording.
constexpr const char* kReadyLine = "Ready to run, completing initialization";
}  // namespace

bool ServerRun::WaitReady(size_t times) const { return WaitForMainLogLine(kReadyLine, times); }

size_t ServerRun::StartUps() const { return Occurrences(MainLog(), kReadyLine); }

// WNOWAIT leaves the child unreaped, so a later Wait can still collect its exit status. With
// WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0, which is
// why it is compared with m_pid.
bool ServerRun::Ended() const {
  siginfo_t info{};
  return m_pid > 0 && ::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == m_pid;
}

// Sends SIGTERM and polls without reaping for up to 45 seconds. The thread stacks have to be
// printed before Wait, because they can be read only while the process exists. Without a running
// child the result is a default ChildEnd.
kx_test::ChildEnd ServerRun::Stop() {
  if (m_pid <= 0) return {};
  ::kill(m_pid, SIGTERM);
  // A server that does not act on the stop shows where it waits before it is killed.
  const bool ended = kx_test::WaitUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == m_pid;
      },
      std::chrono::seconds(45));
  if (!ended)
    std::fprintf(stderr, "velmserv %d does not end on SIGTERM:%s", static_cast<int>(m_pid),
                 kx_system_test::ThreadStacks(m_pid).c_str());
  return Wait();
}

kx_test::ChildEnd ServerRun::Kill() {
  if (m_pid > 0) ::kill(m_pid, SIGKILL);
  return Wait();
}

// The one place besides the destructor that reaps the child. Clearing m_pid afterwards matters
// because the system may give the number to another process, which a later Kill or the destructor
// would then hit. A second call returns a default ChildEnd.
kx_test::ChildEnd ServerRun::Wait() {
  if (m_pid <= 0) return {};
  const kx_test::ChildEnd end = kx_test::WaitChild(m_pid, std::chrono::seconds(60));
  m_pid = -1;
  return end;
}

// Starts the daemons but not the servers; StartBoth does that. Each server is built after its
// daemon, since its configuration needs the daemon's port. The first failure sets m_error and
// returns, leaving the remaining pointers null, so the servers may be used only once Ready has
// been checked.
TwoServers::TwoServers(const std::map<std::string, std::string>& settings,
                       const std::vector<std::string>& kxmdArgs, int clockRate) {
  if (!m_hosts.Ready()) {
    m_error = "two hosts: " + m_hosts.Error();
    return;
  }
  // Every service leaves the host (the sample daemon configuration keeps them local).
  m_kxmdArgs = {"--local=false"};
  m_kxmdArgs.insert(m_kxmdArgs.end(), kxmdArgs.begin(), kxmdArgs.end());
  for (int host = 0; host < 2; ++host) {
    m_daemons[host] = m_hosts.StartKxmd(host, m_kxmdArgs);
    if (!m_daemons[host]->Started()) {
      m_error = "kxmd on host " + std::to_string(host) + ": " + m_daemons[host]->LogText();
      return;
    }
    std::map<std::string, std::string> own = settings;
    // emplace keeps an entry that is already there, so an interface given by the caller wins over
    // the host's own address.
    own.emplace("Cofrax.Core.Messaging.Proximity-Specific.Local.Interface",
                m_hosts.At(host).m_address);
    m_servers[host] = std::make_unique<ServerRun>(*m_daemons[host], m_daemons[host]->Port(), own,
                                                  Place{&m_hosts, host}, clockRate);
  }
}

TwoServers::~TwoServers() {
  // Servers end before their daemons, daemons before the hosts go.
  for (auto& server : m_servers) server.reset();
  for (auto& daemon : m_daemons) daemon.reset();
}

uint32_t TwoServers::ServerAddress(int host) const {
  return Address(m_hosts.At(host).m_address.c_str());
}

// Both servers are started before either is waited for, so they come up side by side. Ready is
// tested first because the servers may be null after a failed construction.
bool TwoServers::StartBoth() {
  if (!Ready() || !Server(0).Start() || !Server(1).Start()) return false;
  return Server(0).WaitReady() && Server(1).WaitReady();
}

// The old daemon object is destroyed only when the new one is assigned, after the new process was
// started. The caller therefore has to end the old process beforehand if its ports are to be free.
// Servers and clients keep their settings, as the ports stay the same.
bool TwoServers::StartDaemonAgain(int host) {
  std::unique_ptr<kx_test::KxmdStandIn>& daemon = m_daemons[host != 0 ? 1 : 0];
  // The later of two port options wins: the new daemon takes over the ports of the old one.
  std::vector<std::string> args = m_kxmdArgs;
  args.push_back("--port=" + std::to_string(daemon->Port()));
  args.push_back("--daemon-port=" + std::to_string(daemon->ConfigPort()));
  daemon = m_hosts.StartKxmd(host, args);
  return daemon->Started();
}

// Enters the host first and points the environment at its daemon only if that worked. Call it
// before opening a ScriptedSession, as the two-server test does.
bool TwoServers::BecomeClientOf(int host) {
  if (!Ready() || !m_hosts.Enter(host)) return false;
  UseDaemon(Daemon(host));
  return true;
}

// Servers that were never built, after a failed construction, are skipped, so this can be used in
// any failure message.
std::string TwoServers::AllText() const {
  std::string text;
  for (int host = 0; host < 2; ++host) {
    if (!m_servers[host]) continue;
    text += "==== server on host " + std::to_string(host) + "\n" + m_servers[host]->AllText();
  }
  return text;
}

// Builds a status message as a server at the given address would broadcast it, with the status
// value and transaction code that AdvertisedRiskCounter looks for. The list is a local, so the
// returned copy is made while it still exists.
kx_core_ns::Reply RiskPeerStatus(const char* dotted, uint32_t counter, uint32_t statusFlags) {
  kx_core_ns::SAR_StatusPKT list(1);
  kx_core_ns::StatusPKT& packet = list.GetArray()[0];
  packet.serverCode = 7;
  packet.status = 19;
  packet.srvAddr = InAddr(Address(dotted));
  packet.statusFlags = statusFlags;
  packet.updateCounter = counter;
  kx_core_ns::Reply reply;
  reply.header.trnCode = 18005;
  reply.header.nElements = 1;
  reply.header.exchange = 0;
  reply.header.trnNumber = 1;
  (void)reply.header.SetAttachment(194, std::string("VelmServVRMF=7.0.0.9"));
  reply.SetPayload(&list, false);
  kx_core_ns::Reply copy(reply);
  return copy;
}

// The loop does not stop at the first match, so the counter of the latest recorded broadcast wins.
// The 64-bit result leaves room for -1, meaning none seen, beside the full range of a 32-bit
// counter.
int64_t AdvertisedRiskCounter(Subscriber& subscriber, uint32_t address) {
  int64_t counter = -1;
  for (const Seen& seen : subscriber.On("KXQEL.SrvSts.0", 18005))
    for (const auto& packet : seen.packets)
      if (packet.srvAddr.s_addr == address && packet.status == 19) counter = packet.updateCounter;
  return counter;
}

kx_core_ns::CCurrencyTable ReadCurrencyTable(const fs::path& file) {
  kx_core_ns::CCurrencyTable table;
  table.m_iUpdCnt = 0;
  std::ifstream in(file, std::ios::binary);
  try {
    kx_stream_ns::BinaryProto proto;
    kx_stream_ns::ObjectStream s(in, proto);
    s.ExtractObject("*this", table);
  } catch (const std::exception&) {
    // Reading may have set the counter before it failed, so it is cleared again. A counter of 0 is
    // the caller's sign of an unreadable table; other fields may hold part of the file.
    table.m_iUpdCnt = 0;
  }
  return table;
}

// Replaces the first value that follows the revision key: with revision 12, "<value>3</value>"
// becomes "<value>12</value>". The 7 is the length of "<value>". The text has to contain the key
// and a value after it, as neither search result is checked.
std::string ConfigWithRevision(std::string text, int revision) {
  const size_t key = text.find("dn=\"Cofrax.Meta.RevisionCount\"");
  const size_t begin = text.find("<value>", key) + 7;
  const size_t end = text.find("</value>", begin);
  KX_GCC_FALSE_RESTRICT_BEGIN
  text.replace(begin, end - begin, std::to_string(revision));
  KX_GCC_FALSE_WARNING_END
  return text;
}

// Takes no lock: pass it a copy, such as the result of On, or hold the lock of the list as
// Subscriber::Count does.
size_t CountSeen(const std::vector<Seen>& seen, const std::function<bool(const Seen&)>& match) {
  size_t count = 0;
  for (const Seen& s : seen) count += match(s) ? 1 : 0;
  return count;
}

// Turns one message into a Seen record. The casts give null for a null object or another class, so
// any message is recorded, with just the fields that its class supplies.
void Subscriber::onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject& subject,
                        kx_stream_ns::QELmSender* replyTo, kx_stream_ns::Streamable* object,
                        const kx_stream_ns::QELmInbox&) {
  // The hook runs before the message is recorded and without m_lock, so it may call the query
  // methods, which do not yet show this message.
  if (onMessage) onMessage(subject, object);
  Seen seen;
  seen.subject = subject.ToString();
  if (object != nullptr) seen.className = typeid(*object).name();
  if (replyTo != nullptr && replyTo->GetSubject().IsSet())
    seen.replySubject = kx_stream_ns::QELmSubject(replyTo->GetSubject());
  if (auto* limit = dynamic_cast<kx_deprecated_core_ns::TrdLimitHeader*>(object))
    seen.senderAddress = limit->GetIP().s_addr;
  seen.at = std::chrono::steady_clock::now();
  // A carrier's inner header takes precedence; otherwise the object itself is used if it is a
  // header. With neither, the header fields of the record keep their defaults.
  const kx_core_ns::Header* header = dynamic_cast<kx_core_ns::Header*>(object);
  auto* reply = dynamic_cast<kx_core_ns::Reply*>(object);
  auto* carrier = dynamic_cast<kx_core_ns::BlindCarrierMessage*>(object);
  if (carrier != nullptr) header = &carrier->header;
  if (header != nullptr) {
    seen.trnCode = header->trnCode;
    seen.trnNumber = header->trnNumber;
    seen.exchange = header->exchange;
    seen.nElements = header->nElements;
    seen.requestId = header->requestId;
    seen.connectionId = header->connectionId;
    (void)header->GetAttachment(194, seen.version);
  }
  // The character array need not end in a zero byte, so its length is bounded by the array size.
  if (auto* text =
          carrier ? dynamic_cast<kx_core_ns::SAR_char*>(carrier->PayloadOrNull()) : nullptr;
      text != nullptr && text->GetArray() != nullptr)
    seen.text.assign(text->GetArray(), strnlen(text->GetArray(), text->GetSize()));
  if (auto* list = reply ? reply->PayloadAs<kx_core_ns::SAR_StatusPKT>() : nullptr) {
    for (uint32_t i = 0; i < list->GetSize(); ++i) seen.packets.push_back(list->GetArray()[i]);
  }
  // The record is built before the lock is taken, so the querying threads are held up only for the
  // append.
  std::lock_guard<std::mutex> lock(m_lock);
  m_seen.push_back(seen);
}

std::vector<Seen> Subscriber::All() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_seen;
}

// Returns copies, so the caller can walk the result without the lock while new messages arrive.
// Subject and transaction code both have to match exactly; wildcards are not expanded.
std::vector<Seen> Subscriber::On(const std::string& subject, int32_t trnCode) {
  std::vector<Seen> out;
  std::lock_guard<std::mutex> lock(m_lock);
  for (const Seen& s : m_seen)
    if (s.subject == subject && s.trnCode == trnCode) out.push_back(s);
  return out;
}

// The predicate runs while m_lock is held. It must not call back into this subscriber, because a
// std::mutex cannot be locked twice by one thread.
size_t Subscriber::Count(const std::function<bool(const Seen&)>& match) {
  std::lock_guard<std::mutex> lock(m_lock);
  return CountSeen(m_seen, match);
}

// Visits in place instead of copying, which suits long recordings. The visitor runs under m_lock,
// with the same ban on calling back as in Count, and messages that arrive meanwhile wait until it
// is done.
void Subscriber::Each(const std::string& subject, int32_t trnCode,
                      const std::function<void(const Seen&)>& visit) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const Seen& s : m_seen)
    if (s.subject == subject && s.trnCode == trnCode) visit(s);
}

ScriptedSession::~ScriptedSession() { Close(); }

// The library comes first, then the session, then the listeners, and only then the receiving
// thread. Success is reported once that thread has identified itself, so the test does not act on
// a session whose loop is not yet running. After a failure, Close or the destructor releases what
// was built.
bool ScriptedSession::Open(const std::vector<std::string>& subjects) {
  m_library = std::make_unique<kx_stream_ns::detail::QELmFiniHelper>();
  kxm::KXMStartParams params;
  if (!kx_stream_ns::detail::QELmInit(*m_library, &params)) return false;
  m_session = std::make_unique<kx_stream_ns::QELmSession>("", "7500", "ignored", 0);
  for (const std::string& subject : subjects)
    if (!Listen(subject)) return false;
  m_loop = std::thread([s = m_session.get()] { kx_stream_ns::QELmSession::Run(s); });
  return WaitUntil([&] { return m_session->GetReceiver()->ReceiveLoopThreadId() != 0; });
}

bool ScriptedSession::Listen(const std::string& subject) {
  return m_session->CreateListener(subject, subscriber).Entry() != nullptr;
}

void ScriptedSession::Send(const std::string& subject, kx_stream_ns::Streamable& message) {
  kx_stream_ns::QELmSender sender = m_session->CreateSender(subject);
  sender.Send(message);
}

// The order matters. The subscriber is closed first, then the loop is stopped and joined, because
// its thread uses the raw session pointer. Only then may the session go, and the library after it.
// A second call finds no session and returns, so the destructor may follow an explicit Close.
void ScriptedSession::Close() {
  if (!m_session) return;
  subscriber.CloseAndWait(true);
  m_session->Stop();
  if (m_loop.joinable()) m_loop.join();
  m_session.reset();
  m_library.reset();
}

void ScriptedClient::Send(const std::string& subject, kx_stream_ns::Streamable& message) {
  kx_stream_ns::QELmSender sender = m_session->CreateSender(subject);
  if (m_reply.IsSet())
    sender.SendWithReply(m_reply, message);
  else
    sender.Send(message);
}

// The number travels in connectionId, and ValidationAnswered expects it back in the requestId of
// the answer.
void ScriptedClient::Validate(int32_t id) {
  kx_core_ns::Header validation;
  validation.trnCode = 18386;
  validation.connectionId = id;
  validation.nElements = 1;
  Send(m_subject, validation);
}

// The client address is carried in the signed requestId; the cast keeps its 32 bits, though it may
// show as a negative number. At most 31 characters of the name are copied.
void ScriptedClient::Start(uint32_t client, const char* admin) {
  kx_core_ns::SAR_char name(32);
  std::strncpy(name.GetArray(), admin, 31);
  kx_core_ns::Reply start;
  start.header.trnCode = 18396;
  start.header.requestId = static_cast<int32_t>(client);
  start.SetPayload(&name, false);
  Send(m_subject, start);
}

void ScriptedClient::Begin(uint32_t client, const char* member, const char* group,
                           const char* trader, const char* bofAccount) {
  kx_deprecated_core_ns::TraderLimit begin;
  begin.trnCode = 18375;
  begin.SetIP(InAddr(client));
  std::strncpy(begin.stTraderInfo.szMember, member, sizeof begin.stTraderInfo.szMember - 1);
  std::strncpy(begin.stTraderInfo.szGroup, group, sizeof begin.stTraderInfo.szGroup - 1);
  std::strncpy(begin.stTraderInfo.szTrader, trader, sizeof begin.stTraderInfo.szTrader - 1);
  begin.stTraderInfo.szBofAccount = bofAccount;
  Send(m_subject, begin);
}

// Sends seven records in a fixed order between Begin and the closing 18380, the only one here that
// carries the server address. A null account still sends an 18415 record, with an empty list, so
// the sequence has the same codes either way.
void ScriptedClient::ChangeRecords(uint32_t client, uint32_t server, const char* limitTrader,
                                   const char* account) {
  using kx_deprecated_core_ns::LCExchTraderLimitList;
  using kx_deprecated_core_ns::LCProductLimitList;
  using kx_deprecated_core_ns::LCTraderLimit;
  Limit<LCTraderLimit>(18405, client, 0, limitTrader);
  if (account != nullptr) {
    LCExchTraderLimitList accounts;
    accounts.trnCode = 18415;
    accounts.SetIP(InAddr(client));
    kx_deprecated_core_ns::LCExchTrader entry;
    entry.iExchange = 0;
    std::strncpy(entry.szMember, "XM", sizeof entry.szMember - 1);
    std::strncpy(entry.szGroup, "XG", sizeof entry.szGroup - 1);
    std::strncpy(entry.szTrader, account, sizeof entry.szTrader - 1);
    accounts.exchTraderVec.push_back(entry);
    Send("KXQEL.VQ.VS.1", accounts);
  } else {
    Limit<LCExchTraderLimitList>(18415, client);
  }
  Limit<LCExchTraderLimitList>(18420, client);
  Limit<LCTraderLimit>(18435, client, 0, limitTrader);
  Limit<LCProductLimitList>(18440, client);
  Limit<LCProductLimitList>(18445, client);
  Limit<LCTraderLimit>(18380, client, server, limitTrader);
}

// Plays one whole change: Start, Begin, then the records. The key joins member, group and trader,
// so trader "T7" gives "M1G1T7", the same name under which PartialFiles looks for the risk file.
void ScriptedClient::Change(uint32_t client, uint32_t server, const std::string& trader,
                            const char* account) {
  const std::string key = "M1G1" + trader;
  Start(client, "alice");
  Begin(client, "M1", "G1", trader.c_str());
  ChangeRecords(client, server, key.c_str(), account);
}

// Takes the full key, such as "M1G1T7", and not the bare trader name that Change expects.
void ScriptedClient::Delete(uint32_t client, uint32_t server, const std::string& key) {
  kx_deprecated_core_ns::TrdLimitDel deletion;
  std::strncpy(deletion.szTrader, key.c_str(), sizeof deletion.szTrader - 1);
  std::strncpy(deletion.szAdmin, "admin", sizeof deletion.szAdmin - 1);
  deletion.SetClientIP(InAddr(server));
  kx_core_ns::Request request;
  request.header.trnCode = kx_stream_ns::KX_TRDLIMIT_DELETE;
  request.header.connectionId = static_cast<int32_t>(client);
  request.SetPayload(&deletion, false);
  Send("KXQEL.VQ.VS.1", request);
}

const char* const kDamagedFileLines[7] = {"corrupt file",
                                          "Aborting loading of traders",
                                          "Exception while reading",
                                          "has a length of zero",
                                          "Bad version",
                                          "Version mismatch",
                                          "Wrong class"};

// Returns one line for each thing wrong in the data directory, so an empty result means that the
// files are whole. It checks for leftover temporary or set-aside files, unexpected empty files,
// and listed traders without a risk file.
std::vector<std::string> PartialFiles(const fs::path& data) {
  std::vector<std::string> wrong;
  for (const auto& entry : fs::directory_iterator(data)) {
    // A running server's replacement may rename its temporary file away meanwhile.
    std::error_code gone;
    if (!entry.is_regular_file(gone)) continue;
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) wrong.push_back(name + " (temporary)");
    // A risk file's previous state kept aside while its change was committed.
    if (name.ends_with(".prev") || name.ends_with(".none")) wrong.push_back(name + " (set aside)");
    // An empty locked-accounts file is whole: it lists no lock-outs. So is an empty audit log: a
    // full folder refused its first header, and the next period writes its header into it. And an
    // empty record of acknowledged changes: a kill between its creation and its first line leaves
    // a record that names nothing, as no record does.
    const bool mayBeEmpty =
        name == "KXLockedAccounts.dat" || name == "AcknowledgedTraders.lst" ||
        (name.find("_Risk_Audit_") != std::string::npos && name.ends_with(".dat"));
    const auto size = entry.file_size(gone);
    // A file that vanished since the listing sets the error code and is passed over, not reported
    // as empty.
    if (!gone && size == 0 && !mayBeEmpty) wrong.push_back(name + " (empty)");
  }
  const std::string list = FilesText(data, "KXTraders_");
  for (size_t at = list.find("M1; G1; "); at != std::string::npos;
       at = list.find("M1; G1; ", at + 1)) {
    // The search text is 8 characters long, so "M1; G1; T7;" yields "T7" and the file looked for
    // is M1G1T7.rsk. If a cut-off line has no further semicolon, the rest of the text is taken as
    // the name and gets reported.
    const size_t end = list.find(';', at + 8);
    const std::string trader = list.substr(at + 8, end - at - 8);
    if (!fs::exists(data / ("M1G1" + trader + ".rsk")))
      wrong.push_back("no risk file of " + trader);
  }
  return wrong;
}

// Sends the validation again every half second or so, since one sent before the server listens
// gets no answer. Use a new id for each call: an answer recorded earlier under the same id would
// satisfy the wait at once.
bool ValidationAnswered(ScriptedClient& client, Subscriber& subscriber, int32_t id) {
  return WaitUntil([&] {
    client.Validate(id);
    return WaitUntil(
        [&] {
          return CountSeen(subscriber.On(kAdminSubject, 18386),
                           [&](const Seen& s) { return s.requestId == id; }) != 0;
        },
        std::chrono::milliseconds(500));
  });
}

namespace {

// One made-up data packet on the stream `identity` (ports in host order), numbered `sequence`, to
// the group through `socket`: a header and 8 zero bytes, or with `empty` a header alone whose
// trail word makes its checksum 0.
bool SendMadeUpData(kxm::net::MulticastSocket& socket, const kx_test::TwoHosts& hosts,
                    const kxm::pgm::PGMStreamIdentity& identity, uint32_t sequence,
                    bool empty = false) {
  namespace odata = kxm::pgm::odata;
  uint8_t packet[kxm::pgm::kODataHeaderSize + 8] = {};
  const uint16_t ports[2] = {htons(identity.m_sourcePort), htons(identity.m_destinationPort)};
  std::memcpy(packet + odata::kSourcePort, ports, 4);
  packet[odata::kType] = kxm::pgm::kPgmTypeOData;
  std::memcpy(packet + odata::kGsi, identity.m_gsi, 6);
  // The length field is two bytes in network order, and 8 fits in the lower one; the upper stays 0
  // from the initialisation.
  packet[odata::kTsduLength + 1] = empty ? 0 : 8;
  const uint32_t number = htonl(sequence);
  std::memcpy(packet + odata::kSequence, &number, 4);
  // Tries up to 65536 trail words until the checksum over the otherwise finished header is 0. For
  // a packet with data the condition is false at once and the trail stays 0.
  for (uint32_t trail = 0; empty && trail <= 0xFFFF; ++trail) {
    const uint16_t word = static_cast<uint16_t>(trail);
    std::memcpy(packet + odata::kTrail, &word, 2);
    if (kxm::pgm::PGMChecksum(packet) == 0) break;
  }
  // Computed last, when the other fields are in place and the checksum field itself is still 0.
  const uint16_t sum = kxm::pgm::PGMChecksum(packet);
  std::memcpy(packet + odata::kChecksum, &sum, 2);
  const int length = empty ? kxm::pgm::kODataHeaderSize : static_cast<int>(sizeof packet);
  return socket.SendTo(packet, length, kxm::net::Address(hosts.GroupValue(), 0)) == length;
}

// The identity of a stream seen leaving a host.
kxm::pgm::PGMStreamIdentity IdentityOf(const SentStreams::Key& key) {
  kxm::pgm::PGMStreamIdentity identity;
  std::memcpy(identity.m_gsi, std::get<0>(key).data(), 6);
  identity.m_sourcePort = std::get<1>(key);
  identity.m_destinationPort = std::get<2>(key);
  return identity;
}

// Fails only if the socket cannot be created. The larger send buffer is a help for bursts, so its
// result is ignored.
bool OpenMadeUpSender(kxm::net::MulticastSocket& socket, const kx_test::TwoHosts& hosts, int host) {
  if (!socket.Create(kxm::net::Address(hosts.At(host).m_addressValue, 0), 64, false, false))
    return false;
  (void)socket.SetSendBufferSize(4194304);
  return true;
}

}  // namespace

// Sends one packet on each of count different streams. The index fills three bytes of the
// identity: 66051 is 0x010203 and gives 1, 2, 3. Identities therefore repeat beyond 16777216
// streams.
bool FloodMadeUpStreams(const kx_test::TwoHosts& hosts, int host, int count) {
  kxm::net::MulticastSocket socket;
  if (!OpenMadeUpSender(socket, hosts, host)) return false;
  for (int i = 0; i < count; ++i) {
    kxm::pgm::PGMStreamIdentity identity;
    const uint8_t gsi[6] = {0xFE,
                            0xED,
                            static_cast<uint8_t>(i >> 16),
                            static_cast<uint8_t>(i >> 8),
                            static_cast<uint8_t>(i),
                            1};
    std::memcpy(identity.m_gsi, gsi, 6);
    identity.m_sourcePort = 1;
    identity.m_destinationPort = 2;
    if (!SendMadeUpData(socket, hosts, identity, 0)) return false;
  }
  return true;
}

// The source address is kept in network order so that Read can compare it with the bytes of the IP
// header as they are.
SentStreams::SentStreams(const kx_test::TwoHosts& hosts, int host)
    : m_source(htonl(hosts.At(host).m_addressValue)),
      // The packets a host sends reach only the packet sockets of every protocol.
      m_socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
  // Room for every packet of a test's few changes between two reads; when it is full the kernel
  // drops what comes next, and a stream's last number seen is older than its true last.
  const int bytes = 8 << 20;
  // The forced option goes past the system's receive buffer limit but needs the CAP_NET_ADMIN
  // capability. Without it the capture still works with the default buffer.
  if (m_socket >= 0) (void)::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

SentStreams::~SentStreams() {
  if (m_socket >= 0) ::close(m_socket);
}

// Drains what the socket has queued and returns without waiting. The map keeps its entries from
// call to call, and the returned reference changes with the next Read, so copy it to compare two
// states. Without a socket it stays as it is.
const std::map<SentStreams::Key, uint32_t>& SentStreams::Read() {
  namespace odata = kxm::pgm::odata;
  uint8_t frame[65536];
  sockaddr_ll link{};
  socklen_t length = sizeof link;
  // The socket is non-blocking, so an empty queue makes recvfrom return -1 and ends the loop. The
  // address length is reset each round because recvfrom overwrites it.
  for (ssize_t n;
       m_socket >= 0 && (n = ::recvfrom(m_socket, frame, sizeof frame, 0,
                                        reinterpret_cast<sockaddr*>(&link), &length)) >= 20;
       length = sizeof link) {
    if (link.sll_protocol != htons(ETH_P_IP)) continue;
    // A SOCK_DGRAM packet socket strips the link header, so the frame begins with the IP header.
    // Its low four bits count 32-bit words: 0x45 gives 5 words, 20 bytes.
    const size_t ihl = (frame[0] & 15u) * 4u;
    uint32_t source = 0;
    std::memcpy(&source, frame + 12, 4);
    // Keeps PGM packets, IP protocol 113, that this host sent and that are long enough for the
    // fields read below. With a 20-byte IP header that means at least 48 bytes.
    if (frame[9] != 113 || source != m_source || static_cast<size_t>(n) < ihl + 28) continue;
    const uint8_t* packet = frame + ihl;
    const uint8_t type = packet[odata::kType];
    // Data names its own number; an SPM the stream's lead.
    const uint32_t at = type == kxm::pgm::kPgmTypeOData ? odata::kSequence
                        : type == kxm::pgm::kPgmTypeSpm ? kxm::pgm::spm::kLead
                                                        : 0;
    // Offset 0 holds the source port, so it can stand for a packet type that is not tracked.
    if (at == 0) continue;
    uint16_t ports[2];
    std::memcpy(ports, packet + odata::kSourcePort, 4);
    Key key{std::string(reinterpret_cast<const char*>(packet + odata::kGsi), 6), ntohs(ports[0]),
            ntohs(ports[1])};
    uint32_t number = 0;
    std::memcpy(&number, packet + at, 4);
    // The latest packet wins, not the highest number, so the result follows the order in which the
    // packets were captured.
    m_last[key] = ntohl(number);
  }
  return m_last;
}

// Speaks on the streams' own identities with a gap after the last number. With last 100 and ahead
// 50, the data form sends packet 150 and leaves 101 to 149 out, while the announcement carries 100
// and 150 but no data. Sums wrap at 32 bits. The first failed send ends the run, with earlier
// streams already served.
bool SendAheadOfStreams(const kx_test::TwoHosts& hosts, int host,
                        const std::map<SentStreams::Key, uint32_t>& streams, uint32_t ahead,
                        bool announcement) {
  kxm::net::MulticastSocket socket;
  if (!OpenMadeUpSender(socket, hosts, host)) return false;
  for (const auto& [key, last] : streams) {
    if (announcement) {
      uint8_t spm[kxm::pgm::spm::kSize];
      kxm::pgm::WritePGMSpm(spm, IdentityOf(key), 0x7FFFFFF0, last, last + ahead,
                            hosts.At(host).m_addressValue);
      if (socket.SendTo(spm, sizeof spm, kxm::net::Address(hosts.GroupValue(), 0)) !=
          static_cast<int>(sizeof spm))
        return false;
    } else if (!SendMadeUpData(socket, hosts, IdentityOf(key), last + ahead)) {
      return false;
    }
  }
  return true;
}

// Continues each stream without a gap: with last 100 and count 3 it sends 101, 102 and 103,
// headers only. A real sender that goes on afterwards uses the same numbers.
bool SendEmptyNextOnStreams(const kx_test::TwoHosts& hosts, int host,
                            const std::map<SentStreams::Key, uint32_t>& streams, uint32_t count) {
  kxm::net::MulticastSocket socket;
  if (!OpenMadeUpSender(socket, hosts, host)) return false;
  for (const auto& [key, last] : streams)
    for (uint32_t n = 1; n <= count; ++n)
      if (!SendMadeUpData(socket, hosts, IdentityOf(key), last + n, true)) return false;
  return true;
}

// A single look, not a wait, so a caller that needs a true result has to poll. The tests run left
// to right: the PGM path is used only once it is known to exist, and the offload is asked last,
// after the path has reported its forwards taken over. The output arguments are required by the
// call but not used here.
bool LeftHost(ScriptedSession& session, const std::string& subject) {
  const kxm::client::PublisherRef publisher = session.Session().CreateSender(subject).Publisher();
  kxm::pgm::PGMStreamIdentity identity;
  kxm::net::Address group, iface;
  bool known = false;
  return publisher && publisher->HasPGMPath() &&
         publisher->PGMPath()->ForwardsTakenOver(identity, group, iface, known) &&
         kxm::pgm::cPGMPublisherManager::Instance()->OffloadIdle();
}

}  // namespace kx_velmserv_test
