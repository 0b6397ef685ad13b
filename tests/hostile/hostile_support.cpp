/*
 * Sends the messages of scripted change trains and deletions, then reads back what they left: risk
 * files and the traders list in a data folder, processes and descriptors under /proc, and the free
 * counts of a pool. The tags a train puts in its records join both halves, since StoredTag looks
 * for the same texts in the stored bytes. RiskContent brings a folder into a form that can be
 * compared with another's by value. The bounds at the end return texts, an empty vector meaning
 * that nothing was exceeded.
 */
#include "tests/hostile/hostile_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "risk/lc_exch_trader_limit_list.h"
#include "risk/lc_product_limit_list.h"
#include "risk/lc_trader_limit.h"
#include "risk/test/risk_fixture.h"
#include "risk/trader_db.h"
#include "stream/class_registry.h"
#include "stream/object_stream.h"
#include "stream/protocol.h"
#include "stream/trn_code_values.h"
#include "tests/velmserv/velmserv_harness.h"
#include "testsupport/run_in_child.h"
#include "testsupport/sanitizer_build.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kx_hostile_test {

namespace fs = std::filesystem;
namespace tl = kx_deprecated_core_ns;

// Index 0 is START, 1 BEGIN, 2 to 4 the account list, 5 to 7 the product list, and the default,
// reached by 8, the END. Nothing here remembers what was sent before, so the order of a train, or
// a cut in it, is the caller's doing.
void SendTrainMessage(kx_velmserv_test::ScriptedClient& client, const TrainTags& train, int index,
                      uint32_t address, uint32_t server, const char* user) {
  using kx_velmserv_test::InAddr;
  using tl::LCExchTraderLimitList;
  using tl::LCProductLimitList;
  using tl::LCTraderLimit;
  // A train that is not good begins its lists under a key of another trader: group "C1" gives
  // "HOTHERC1" where its own key may be "HC1T4".
  const std::string records = train.good ? train.key : "HOTHER" + train.group;
  // Takes the record by value, so the stamps go on a copy. The if constexpr leaves the key out for
  // the two list types, which therefore need no szLimitTrader member; `named` stays 0 for
  // everything but the END.
  const auto limit = [&](auto record, int32_t code, uint32_t named, const std::string& key) {
    record.trnCode = code;
    record.SetIP(InAddr(address));
    record.SetClientIP(InAddr(named));
    if constexpr (std::is_same_v<decltype(record), LCTraderLimit>) record.szLimitTrader = key;
    client.Send("KXQEL.VQ.VS.1", record);
  };
  switch (index) {
    case 0:
      client.Start(address, user);
      break;
    case 1:
      client.Begin(address, train.member.c_str(), train.group.c_str(), train.trader.c_str(),
                   train.bof.c_str());
      break;
    case 2:
      limit(LCTraderLimit(), kx_stream_ns::KX_EXCHTRD_BEGIN, 0, records);
      break;
    case 3: {
      LCExchTraderLimitList list;
      // The one account carries the train's "A<n>" text, the second of the two marks StoredTag
      // asks for.
      list.exchTraderVec.push_back(kx_risk_test::Account(
          0, train.member.c_str(), train.group.c_str(), train.account.c_str()));
      limit(list, kx_stream_ns::KX_EXCHTRD_REPLY, 0, records);
      break;
    }
    case 4:
      limit(LCExchTraderLimitList(), kx_stream_ns::KX_EXCHTRD_END, 0, records);
      break;
    case 5:
      limit(LCTraderLimit(), kx_stream_ns::KX_PRDLIMIT_BEGIN, 0, records);
      break;
    case 6:
      limit(LCProductLimitList(), kx_stream_ns::KX_PRDLIMIT_REPLY, 0, records);
      break;
    case 7:
      limit(LCProductLimitList(), kx_stream_ns::KX_PRDLIMIT_END, 0, records);
      break;
    default:
      // The END keeps the train's own key even when its lists began under another, and it alone
      // carries the server's address.
      limit(LCTraderLimit(), kx_stream_ns::KX_TRDLIMIT_END, server, train.key);
      break;
  }
}

void SendDeletion(kx_velmserv_test::ScriptedClient& client, const std::string& key,
                  uint32_t address, uint32_t server) {
  client.Delete(address, server, key);
}

// The two answers carry the client's address in different fields, requestId in a status and
// connectionId in the copy of a deletion, so each kind needs its own test.
size_t ServerAnswersFor(kx_velmserv_test::Subscriber& subscriber, uint32_t address) {
  const auto id = static_cast<int32_t>(address);
  return kx_velmserv_test::CountSeen(
             subscriber.On("KXQEL.VS.VQ.0", kx_stream_ns::KX_TRDLIMIT_STATUS),
             [&](const kx_velmserv_test::Seen& seen) { return seen.requestId == id; }) +
         kx_velmserv_test::CountSeen(
             subscriber.On("KXQEL.VS.VQ.0", kx_stream_ns::KX_TRDLIMIT_DELETE),
             [&](const kx_velmserv_test::Seen& seen) { return seen.connectionId == id; });
}

// Only the first call after a reset takes the baseline. With 5 answers standing at the first send
// and 6 at the second, the baseline stays 5 and two are awaited, so Clear waits for 7; a new
// baseline at the second send would lose track of an answer still due.
void AnswersAwaited::Sent(size_t count) {
  if (!m_before) {
    m_before = count;
    m_awaited = 0;
  }
  ++m_awaited;
}

// A wait that runs out leaves the baseline and the number awaited as they are, so a later call
// still asks for the same total. With nothing awaited, `count` is not called at all.
bool AnswersAwaited::Clear(const std::function<size_t()>& count, std::chrono::milliseconds wait) {
  if (!m_before) return true;
  if (!kx_test::WaitUntil([&] { return count() >= *m_before + m_awaited; }, wait)) return false;
  m_before.reset();
  return true;
}

std::string StoredTag(const fs::path& data, const std::string& key) {
  std::error_code ec;
  if (!fs::exists(data / (key + ".rsk"), ec)) return "";
  const std::string text = kx_test::ReadText(data / (key + ".rsk"));
  // Nine characters are the "BOv" and the six digits DrawTrain pads its number to, as in
  // "BOv000017"; the account sought beside it is then "A000017". A file that ends before the ninth
  // character counts as holding no tag.
  const size_t at = text.find("BOv");
  if (at == std::string::npos || at + 9 > text.size()) return "?";
  const std::string tag = text.substr(at, 9);
  // The whole train: its account's tag beside its own.
  if (text.find("A" + tag.substr(3)) == std::string::npos) return "?" + tag;
  return tag;
}

namespace {

// The traders list's name, "KXTraders_<exchange>.dat"; its backups add "_<yyyy-mm-dd>".
bool IsTradersList(const std::string& name) {
  static const std::regex kBackup(".*_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.dat");
  return name.rfind("KXTraders_", 0) == 0 && name.ends_with(".dat") &&
         !std::regex_match(name, kBackup);
}

// The traders list's text with its trader lines in order: they follow the server's table slots,
// which a deletion frees for a later trader, so two servers holding the same traders may list
// them in different orders.
std::string InListOrder(const std::string& text) {
  // The first three lines keep their places, so a difference in them still shows when two lists
  // are compared; only the lines after them are sorted. Each line is written back with a newline,
  // which evens out a last line that had none.
  std::istringstream in(text);
  std::string head, line;
  std::vector<std::string> traders;
  for (int i = 0; std::getline(in, line); ++i)
    if (i < 3)
      head += line + "\n";
    else
      traders.push_back(line);
  std::sort(traders.begin(), traders.end());
  for (const std::string& trader : traders) head += trader + "\n";
  return head;
}

// A file of /proc, empty when its process ends while it is read (the read fails with ESRCH).
std::string ReadProcText(const fs::path& path) {
  try {
    return kx_test::ReadText(path);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// A folder that cannot be opened gives an empty set, as does one whose list names nobody.
std::set<std::string> ListedTraders(const fs::path& data) {
  std::set<std::string> keys;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data, ec)) {
    if (!IsTradersList(entry.path().filename().string())) continue;
    // After the version, the counter and the count, a line "member; group; trader; " each.
    std::istringstream list(kx_test::ReadText(entry.path()));
    std::string line;
    for (int i = 0; std::getline(list, line); ++i) {
      if (i < 3) continue;
      // Dropping the separators joins the three fields into the form of TrainTags::key, which is
      // also the stem of the risk file: "H; C1; T4; " becomes "HC1T4". A blank line leaves an
      // empty key, which is not kept.
      std::string key;
      for (const char c : line)
        if (c != ';' && c != ' ' && c != '\r') key += c;
      if (!key.empty()) keys.insert(key);
    }
  }
  return keys;
}

std::vector<pid_t> ProcessesNaming(const std::string& part) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the folders named by digits alone are processes; the test also keeps std::stol from
    // throwing on names such as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string cmdline = ReadProcText(entry.path() / "cmdline");
    // The arguments in cmdline are separated by null characters; as spaces they let `part` match
    // across two arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Unlike ListedTraders, this passes no error code, so a folder that cannot be opened throws.
std::vector<std::string> ReceivedFiles(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Riskfiles_", 0) == 0 || name.rfind(".riskfiles-", 0) == 0)
      names.push_back(name);
  }
  return names;
}

// A text without leading digits reads as seed 0, which still counts as set.
std::optional<uint64_t> SeedFromEnvironment() {
  const char* text = std::getenv("HOSTILE_SEED");
  if (text == nullptr) return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

int StepsFromEnvironment(int fallback) {
  const char* text = std::getenv("HOSTILE_STEPS");
  return text != nullptr ? std::atoi(text) : fallback;
}

int MovesFromEnvironment(int newest) {
  const char* text = std::getenv("HOSTILE_MOVES");
  return text != nullptr ? std::atoi(text) : newest;
}

void ReportEnd(const char* label, uint64_t seed, int steps,
               const std::map<std::string, int>& counts, const std::set<int>& broken, int moves) {
  std::string figures;
  for (const auto& [name, n] : counts) figures += " " + name + "=" + std::to_string(n);
  // The same text leads the figures and the replay hint, so with version 2 and seed 7 the failure
  // ends in "HOSTILE_MOVES=2 HOSTILE_SEED=7".
  const std::string table = moves > 0 ? "HOSTILE_MOVES=" + std::to_string(moves) + " " : "";
  std::fprintf(stderr, "[%sseed %llu] %s%d steps:%s\n", label,
               static_cast<unsigned long long>(seed), table.c_str(), steps, figures.c_str());
  if (broken.empty()) return;
  std::string numbers;
  for (const int i : broken) numbers += " " + std::to_string(i);
  ADD_FAILURE() << "seed " << seed << " broke invariants" << numbers << "; replay: " << table
                << "HOSTILE_SEED=" << seed;
}

// Decodes the bytes, clears the two fields and encodes the object again. The result is the
// encoder's output and not the input with bytes blanked, so both sides of a comparison must pass
// through here.
std::string WithoutChangeStamp(const std::string& text) {
  // The decoded object goes back to its factory on every way out.
  struct Released {
    kx_stream_ns::CreatedObject created;
    ~Released() { created.Release(); }
  } object;
  try {
    std::istringstream in(text);
    {
      kx_stream_ns::BinaryProto proto(true);
      kx_stream_ns::ObjectStream s(in, proto);
      kx_stream_ns::ExtractNewObject(s, object.created);
    }
    auto* content = dynamic_cast<tl::TraderDBStream*>(object.created.object);
    // Bytes may decode as an object of another class, or leave none; the cast is null for both.
    if (content == nullptr) return text;
    content->m_CreditLimit.stDate = {};
    content->m_CreditLimit.stTime = {};
    std::ostringstream out;
    kx_stream_ns::BinaryProto proto(true);
    kx_stream_ns::ObjectStream s(out, proto);
    s.InsertObject("traderStream", *content);
    return out.str();
  } catch (const std::exception&) {
    return text;
  }
}

std::map<std::string, std::string> RiskContent(const fs::path& data) {
  std::map<std::string, std::string> files;
  const std::set<std::string> listed = ListedTraders(data);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data, ec)) {
    const std::string name = entry.path().filename().string();
    // The stem of "HC1T4.rsk" is the key to look up, so the risk file of a trader the list does
    // not name is left out.
    if (entry.path().extension() == ".rsk" && listed.count(entry.path().stem().string()) != 0)
      files[name] = WithoutChangeStamp(kx_test::ReadText(entry.path()));
    else if (IsTradersList(name))
      files[name] = InListOrder(kx_test::ReadText(entry.path()));
  }
  return files;
}

// Sockets and pipes count too, their link texts not starting with the log folder. The added "/"
// keeps a sibling such as "logs2" from passing for "logs". A process whose fd folder cannot be
// opened gives 0.
size_t DescriptorsBeyondLogs(pid_t pid, const fs::path& logs) {
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(entry.path(), ec).string().rfind(logs.string() + "/", 0) != 0) ++count;
  return count;
}

std::vector<std::string> ServerNotSettled(pid_t pid, const fs::path& logs,
                                          size_t& descriptorsSettled, size_t residentSettled) {
  std::vector<std::string> over;
  size_t now = 0;
  if (kx_test::WaitUntil(
          [&] { return (now = DescriptorsBeyondLogs(pid, logs)) <= descriptorsSettled; },
          std::chrono::seconds(30))) {
    // Lowers the caller's figure for later checks: with 40 allowed and 37 found, the next call
    // allows 37. A wait that fails leaves it unchanged.
    descriptorsSettled = now;  // a start's count may hold work still under way then
  } else {
    std::string open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      open += " " + fs::read_symlink(entry.path(), ec).string();
    over.push_back("holds " + std::to_string(DescriptorsBeyondLogs(pid, logs)) +
                   " descriptors beyond its logs once quiet, " +
                   std::to_string(descriptorsSettled) + " at its first settled start:" + open);
  }
  const size_t rss = kx_test::ResidentKiB(pid);
  // Both figures are in KiB, so 32 * 1024 is the 32 MiB allowed: from 100000 KiB settled, anything
  // above 132768 is reported.
  if (!kx_test::kSanitizerBuild && rss > residentSettled + 32 * 1024)
    over.push_back("has " + std::to_string(rss) + " KiB resident once quiet, " +
                   std::to_string(residentSettled) + " KiB at its first settled start");
  return over;
}

namespace {
// The entries this test process still holds when it counts, being a client of the pool itself:
// the daemon's subject records of the subjects it published or listened on, its statistics
// blocks; less the free-list entries that moved into kept records with the buffers cut since the
// start. They come to about a dozen either way, so a client's lost record shows beyond them.
constexpr size_t kFixtureOwnEntries = 32;
}  // namespace

std::vector<std::string> PoolNotBack(const std::string& poolName,
                                     const kx_test::PoolCounts& start) {
  std::vector<std::string> wrong;
  if (!kx_test::WaitUntil(
          [&] {
            const kx_test::PoolCounts now = kx_test::CountPool(poolName);
            // The allowance is added to the present count, as taking it from an unsigned start
            // below 32 would wrap around. From a start of 1000, 968 is enough and 967 is not; the
            // same count must also show no lost buffer.
            return now.Unlost() + kFixtureOwnEntries >= start.Unlost() && now.lost.empty();
          },
          std::chrono::seconds(30))) {
    // Counts once more for the report, so its figures may be later than those the last try saw.
    const kx_test::PoolCounts now = kx_test::CountPool(poolName);
    wrong.push_back("the pool's free counts stay at " + std::to_string(now.entries) + " entries (" +
                    std::to_string(now.kept) + " more kept by the record allocators) and " +
                    std::to_string(now.buffers) + " buffers (" + std::to_string(now.keptBuffers) +
                    " more holding kept records, " + std::to_string(now.liveBuffers) +
                    " more only records of clients still connected), from " +
                    std::to_string(start.entries) + " (" + std::to_string(start.kept) + ") and " +
                    std::to_string(start.buffers) + " (" + std::to_string(start.keptBuffers) +
                    ", " + std::to_string(start.liveBuffers) +
                    ") before the clients came; buffers nothing gives back:" +
                    (now.lost.empty() ? std::string(" none") : now.lost) + "; queues" +
                    (now.queued.empty() ? std::string(" hold nothing") : now.queued));
  }
  // The limit is checked on a single fresh count, whether or not the wait above succeeded, so both
  // texts can be returned together.
  const kx_test::PoolCounts now = kx_test::CountPool(poolName);
  if (!now.overLimit.empty())
    wrong.push_back("record allocators keep more than their limit:" + now.overLimit);
  return wrong;
}

}  // namespace kx_hostile_test
