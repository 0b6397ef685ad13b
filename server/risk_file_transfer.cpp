#include "server/risk_file_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/hooks/setting_seam.h"
#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "risk/risk_audit.h"
#include "risk/risk_environment.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"
#include "risk/traders_list_file.h"
#include "server/acknowledged_changes.h"
#include "server/archive_program.h"
#include "server/risk_file_unpack.h"
#include "server/server_clock.h"
#include "server/server_state.h"

namespace kx_server_ns {
namespace {

namespace fs = std::filesystem;
using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::KXCriticalSection;
using kx_log::kSeverityError;
using kx_log::kSeverityInfo;
using kx_log::kSeverityWarning;

constexpr const char* kReceiverPrefix = "Velmserv on ";
constexpr const char* kTradersLists[] = {"KXTraders_PROD.dat", "KXTraders_SIM.dat"};

kx_log::Logger& DefaultLog() { return kx_log::GetDefaultLogger(); }
kx_log::Logger& MainLog() { return kx_log::GetMainLog(); }

// The data directory with its trailing separator; empty when there is none.
std::string DataDirectory() {
  std::string dir = kx_deprecated_core_ns::GetRiskEnvironment().GetDatfileDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string LocalAddressText() {
  return AddressText(kx_deprecated_core_ns::GetRiskEnvironment().GetLocalAddress());
}

bool HasRiskExtension(std::string_view name) {
  return name.size() > 4 && strncasecmp(name.data() + name.size() - 4, ".rsk", 4) == 0;
}

// Regular files of the directory with the risk-file extension in any case, sorted.
std::vector<std::string> RiskFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (HasRiskExtension(name) && it->symlink_status(ec).type() == fs::file_type::regular)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A name that a trader's risk file can have: a key that can name a file, then the extension.
bool IsRiskFileName(std::string_view name) {
  if (!HasRiskExtension(name)) return false;
  const std::string_view key = name.substr(0, name.size() - 4);
  if (key.size() >= kx_deprecated_core_ns::kTraderKeySize || key.front() == '-' ||
      key.front() == '.' || key.find("..") != std::string_view::npos)
    return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && c != '/' && c != '\\';
  });
}

// The traders lists an archive carries: the production and simulation lists, and this server's
// own when its environment has another name (without it a peer of that environment would reload
// its old list over the new risk files and set them aside as orphans).
std::vector<std::string> TradersListNames() {
  std::vector<std::string> names(std::begin(kTradersLists), std::end(kTradersLists));
  const std::string own = fs::path(kx_deprecated_core_ns::TLTradersFilePath()).filename().string();
  if (!own.empty() && std::find(names.begin(), names.end(), own) == names.end())
    names.push_back(own);
  return names;
}

// The live transfer objects of one class; an object ends itself only once.
template <typename T>
struct Registry {
  KXCriticalSection section;
  std::set<T*> live;

  void Enter(T* object) {
    CriticalSectionLock lock(section);
    live.insert(object);
  }
  // True when the object was live: the caller deletes it.
  bool Leave(T* object) {
    CriticalSectionLock lock(section);
    return live.erase(object) > 0;
  }
  size_t Count() {
    CriticalSectionLock lock(section);
    return live.size();
  }
  // One live transfer per partner address: the live senders are bounded by the known peers.
  // False while another transfer of that address lives.
  bool TakePartner(uint32_t address) {
    CriticalSectionLock lock(section);
    return partners.insert(address).second;
  }
  void ReleasePartner(uint32_t address) {
    CriticalSectionLock lock(section);
    partners.erase(address);
  }

 private:
  std::set<uint32_t> partners;
};

Registry<ReceiveRiskFiles>& Receivers() {
  static Registry<ReceiveRiskFiles> registry;
  return registry;
}

Registry<SendRiskFiles>& Senders() {
  static Registry<SendRiskFiles> registry;
  return registry;
}

std::mutex g_peerCheckLock;
RiskFilePeerCheck g_peerCheck;

bool PeerAllowed(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_peerCheckLock);
  return address != 0 && g_peerCheck && g_peerCheck(address);
}

// A stream event's texts, which carry the partner's words, escaped for the logs.
struct EscapedEventText {
  EscapedEventText(const char* text, const char* detail)
      : text(kx_log::EscapeControlBytes(text != nullptr ? text : "")),
        detail(kx_log::EscapeControlBytes(detail != nullptr ? detail : "")) {}
  std::string text;
  std::string detail;
};

// The address a receiver names in its text ("Velmserv on a.b.c.d"); 0 when it names none.
uint32_t ReceiverAddress(std::string_view text) {
  const std::string_view prefix = kReceiverPrefix;
  if (text.substr(0, prefix.size()) != prefix) return 0;
  const std::string dotted(text.substr(prefix.size()));
  in_addr address{};
  return inet_pton(AF_INET, dotted.c_str(), &address) == 1 ? address.s_addr : 0;
}

constexpr const char* kReceivedArchivePrefix = "Riskfiles_";

// "Riskfiles_<year>-<month>-<day>-<seconds since local midnight>.zip" of now.
std::string ReceiverArchiveName() {
  const time_t seconds = static_cast<time_t>(GetServerClock().NowSeconds());
  tm local{};
  localtime_r(&seconds, &local);
  char name[64];
  std::snprintf(name, sizeof name, "Riskfiles_%d-%d-%d-%d.zip", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday,
                local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  return name;
}

constexpr const char* kPrivateFolderPrefix = ".riskfiles-";

// A fresh folder only this process can use, inside the data directory.
std::string MakePrivateFolder(const std::string& dir) {
  std::string pattern = dir + kPrivateFolderPrefix + "XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Removes the private folder (links inside it are removed, not followed).
void RemoveFolder(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// The bytes of the regular files below the folder (links are not followed).
uint64_t UnpackedBytes(const std::string& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    if (it->symlink_status(entry).type() == fs::file_type::regular) {
      const uintmax_t size = it->file_size(entry);
      if (!entry) total += size;
    }
  }
  return total;
}

// Reads the archive's listing from its central directory ("unzip -Zt"). False when unzip cannot
// list it; `run` tells how that program ended.
bool ListArchive(const std::string& archive, const std::string& dir, uint32_t waitMs,
                 ArchiveProgramRun& run, ArchiveListing& listing) {
  std::string output;
  run = RunArchiveProgram({"unzip", "-Zt", archive}, dir, waitMs, 0, &output);
  return run.Succeeded() && ParseArchiveListing(output, listing);
}

// How many bytes of names, one a line, a listing of `files` members may print: a risk file's
// name is a trader key and its extension.
uint64_t NamesBytes(uint64_t files) { return (files + 1) * 256; }

// The first member name ("unzip -Z1", one a line) that is not a plain file name: unzip strips a
// leading "../" or "/" and would write "../KXTraders_PROD.dat" as the traders list. False when
// every name is plain. A name holding a line end shows as two lines, each checked.
bool MemberWithPath(const std::string& names, std::string& member) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos) {
      member = name;
      return true;
    }
  }
  return false;
}

// The code a listing gets when unzip ran well but printed no totals that read.
constexpr int kUnreadableListing = -1;

// Whether an unzip that failed gave a verdict on the archive itself: bytes that are no archive
// (9), a damaged one (2, 3, 51), members it cannot unpack (81, 82) or none (11), a listing that
// does not read. Any other ending is this server's own and says nothing of the archive: no
// memory (4 to 7), bad options (10), a full disk (50), an interruption (80), a signal, a
// time-out, no start, and warnings alone (1), which is also how a program ends that could not
// set itself up here. Only a verdict is remembered against the peer's archive; after any other
// failure the next resync fetches it again, so an ending unzip gives for a local cause never
// bars a good archive for good.
bool ArchiveAtFault(const ArchiveProgramRun& run) {
  if (run.outcome != ArchiveProgramRun::kExited) return false;
  switch (run.code) {
    case 2:
    case 3:
    case 9:
    case 11:
    case 51:
    case 81:
    case 82:
    case kUnreadableListing:
      return true;
    default:
      return false;
  }
}

// Free room beyond what the archive's files take that an unpack counts on: the data folder's
// other writers (logs, saves) take some of it meanwhile.
constexpr uint64_t kUnpackRoomMargin = uint64_t{64} << 10;

// Whether the data folder has less room than an unpack of `listing` may take: its bytes and the
// margin, and with `perFile` a block more for each file (each ends in a block of its own, so an
// unpack that failed with less room may have failed for the room alone). False when the room
// cannot be read.
bool FolderLacksRoomFor(const std::string& dir, const ArchiveListing& listing, bool perFile,
                        uint64_t& room) {
  struct statvfs info {};
  if (statvfs(dir.c_str(), &info) != 0) return false;
  const uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  room = static_cast<uint64_t>(info.f_bavail) * block;
  return room < listing.bytes + kUnpackRoomMargin + (perFile ? (listing.files + 1) * block : 0);
}

// The least bound on each file an unpack writes. The bound holds for every file the program
// writes, its captured messages and what a library it loads sets up as well as the members:
// bound at a small archive's listed bytes those fail and the unpack ends for no fault of the
// archive. Members past the listing are still stopped by the scan and refused by the check.
constexpr uint64_t kLeastUnpackFileLimit = uint64_t{64} << 10;

// How often the bytes an unpack wrote are counted (a scan of the private folder).
constexpr auto kUnpackScanInterval = std::chrono::milliseconds(200);

// Checks the unpacked archive whole, as the load would read it: no more bytes than it listed,
// this server's traders list, and for every trader that list names a risk file that loads as
// that trader. On success `files` holds the names to take, the listed risk files first and the
// traders lists last; what else the archive held is left in the folder. False with the reason.
bool CheckUnpackedFiles(const std::string& folder, uint64_t listedBytes,
                        std::vector<std::string>& files, int32_t& counter, std::string& reason) {
  namespace tl = kx_deprecated_core_ns;
  const uint64_t unpacked = UnpackedBytes(folder);
  if (unpacked > listedBytes) {
    reason =
        std::to_string(unpacked) + " bytes unpacked, " + std::to_string(listedBytes) + " listed";
    return false;
  }
  const auto regular = [&folder](const std::string& name) {
    std::error_code ec;
    return fs::symlink_status(folder + "/" + name, ec).type() == fs::file_type::regular;
  };
  const std::string own = fs::path(tl::TLTradersFilePath()).filename().string();
  std::string text;
  if (own.empty() || !regular(own) || tl::TLReadDataFile(folder + "/" + own, text) != 1) {
    reason = "it holds no traders list " + own;
    return false;
  }
  std::vector<std::string> keys;
  if (!tl::TLCheckTradersListText(text, counter, keys, reason)) return false;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  files.clear();
  for (const std::string& key : keys) {
    const std::string name = key + ".rsk";
    const std::string shown = kx_log::EscapeControlBytes(key);
    if (!IsRiskFileName(name) || !regular(name) ||
        tl::TLReadDataFile(folder + "/" + name, text) != 1) {
      reason = "no risk file for the listed trader " + shown;
      return false;
    }
    std::string problem;
    if (!tl::TLCheckTraderLimitText(text, key, problem)) {
      reason = "the risk file of the listed trader " + shown + " does not load, " + problem;
      return false;
    }
    files.push_back(name);
  }
  for (const std::string& list : TradersListNames())
    if (regular(list)) files.push_back(list);
  return true;
}

}  // namespace

void UnpackedRiskFiles::Discard() {
  RemoveFolder(folder);
  folder.clear();
  files.clear();
  ok = false;
}

// ---- lock ----

RiskFileLock& RiskFileLock::Instance() {
  static RiskFileLock lock;
  return lock;
}

bool RiskFileLock::TryLockSending() {
  CriticalSectionLock lock(m_section);
  if (m_receiving) return false;
  ++m_sends;
  return true;
}

bool RiskFileLock::TryLockReceiving() {
  CriticalSectionLock lock(m_section);
  if (m_sends > 0 || m_receiving) return false;
  m_receiving = 1;
  return true;
}

void RiskFileLock::UnlockSending() {
  CriticalSectionLock lock(m_section);
  if (m_sends > 0) --m_sends;
}

void RiskFileLock::UnlockReceiving() {
  CriticalSectionLock lock(m_section);
  m_receiving = 0;
}

int32_t RiskFileLock::Sends() const {
  CriticalSectionLock lock(m_section);
  return m_sends;
}

bool RiskFileLock::Receiving() const {
  CriticalSectionLock lock(m_section);
  return m_receiving != 0;
}

void SetRiskFilePeerCheck(RiskFilePeerCheck check) {
  std::lock_guard<std::mutex> lock(g_peerCheckLock);
  g_peerCheck = std::move(check);
}

int32_t UnzipWaitSeconds() {
  int32_t seconds = 0;
  if (!kx_core_ns::ReadIntSetting(kUnzipTimeoutSetting, seconds) || seconds < 15)
    return kDefaultUnzipWaitSeconds;
  return seconds;
}

// ---- archives ----

UnpackedRiskFiles UnpackRiskFiles(const std::string& archivePath, uint64_t maxBytes,
                                  uint64_t maxMembers, const std::function<bool()>& keepGoing) {
  UnpackedRiskFiles result;
  result.archive = archivePath;
  const std::string dir = DataDirectory();
  auto couldNotUnzip = [&] {
    DefaultLog().Log(kSeverityError, 10136807, "Could not unzip %s", archivePath.c_str());
    MainLog().Log(kSeverityInfo, 10136764, "Could not unzip %s", archivePath.c_str());
  };
  auto refuse = [&](const std::string& reason) {
    DefaultLog().Log(kSeverityError, 10136903, "Refused the risk files archive %s: %s",
                     archivePath.c_str(), reason.c_str());
    MainLog().Log(kSeverityInfo, 10136905, "Refused the risk files archive %s: %s",
                  archivePath.c_str(), reason.c_str());
    result.refused = true;
    return result;
  };
  if (dir.empty()) {
    couldNotUnzip();
    return result;
  }
  std::error_code ec;
  const std::string archive = fs::absolute(archivePath, ec).string();
  const int32_t wait = UnzipWaitSeconds();
  DefaultLog().Log(kSeverityInfo, 10136765, "Waiting up to %d seconds for the unzip of %s", wait,
                   archivePath.c_str());
  MainLog().Log(kSeverityInfo, 10136766, "Waiting up to %d seconds for the unzip of %s", wait,
                archivePath.c_str());
  // The listing and the unpack share the wait.
  const uint32_t waitMs = GetServerClock().RealMs(
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(wait) * 1000, UINT32_MAX)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool stopped = false;
  uint64_t cap = maxBytes;
  ArchiveListing listing;
  // Keeps: an archive is refused, and its source not asked for it again, only for a fault of its
  // own. An unpack into a data folder that cannot hold the archive's bytes is not started, and an
  // unpack or check that failed with less room than the archive may take says nothing of it
  // (unzip and the check meet the cut files a full folder leaves): both are this server's
  // failures, and the next resync fetches the archive again. Bound: while the folder stays short
  // a truly bad archive costs one fetch per resync, as any failing peer; once it has room, the
  // next fetch gives the verdict. After a failure the room is read with the unpack's folder gone.
  const auto folderShort = [&](const std::string& failure, bool failed) {
    uint64_t room = 0;
    if (!FolderLacksRoomFor(dir, listing, failed, room)) return false;
    static constexpr const char* kText =
        "Risk files archive %s not taken (%s): the data folder has %llu bytes free, the archive "
        "lists %llu";
    DefaultLog().Log(kSeverityError, 10136997, kText, archivePath.c_str(), failure.c_str(),
                     static_cast<unsigned long long>(room),
                     static_cast<unsigned long long>(listing.bytes));
    MainLog().Log(kSeverityInfo, 10136998, kText, archivePath.c_str(), failure.c_str(),
                  static_cast<unsigned long long>(room),
                  static_cast<unsigned long long>(listing.bytes));
    result.refused = false;
    return true;
  };
  // Each ending of the program is logged once its private folder is gone, so that whoever
  // reads the line finds the data directory as the failure leaves it. The archive is refused
  // only when the failure is its own (ArchiveAtFault, or it outgrew its listing).
  auto ended = [&](const ArchiveProgramRun& run, const std::string& folder) {
    // A write past the file-size limit (a byte over the listed bytes) fails with EFBIG.
    const bool outgrew = !folder.empty() && !run.Succeeded() && UnpackedBytes(folder) > cap;
    RemoveFolder(folder);
    result.refused = false;
    switch (run.outcome) {
      case ArchiveProgramRun::kStartFailed:
        couldNotUnzip();
        return false;
      case ArchiveProgramRun::kTimedOut:
        DefaultLog().Log(kSeverityError, 10136767, "Timed out unzipping %s", archivePath.c_str());
        MainLog().Log(kSeverityInfo, 10136768, "Timed out unzipping %s", archivePath.c_str());
        return false;
      case ArchiveProgramRun::kStopped:
        if (stopped) {
          DefaultLog().Log(kSeverityWarning, 10136971, "Unzip of %s stopped", archivePath.c_str());
          return false;
        }
        break;
      case ArchiveProgramRun::kSignalled:
      case ArchiveProgramRun::kExited:
        if (run.Succeeded()) return true;
        // Stopped by its file-size limit: a file outgrew the archive's listing.
        if (outgrew || (run.outcome == ArchiveProgramRun::kSignalled && run.code == SIGXFSZ)) break;
        DefaultLog().Log(kSeverityError, 10136906, "Unzip of %s failed, status %d",
                         archivePath.c_str(), run.code);
        MainLog().Log(kSeverityInfo, 10136907, "Unzip of %s failed, status %d", archivePath.c_str(),
                      run.code);
        result.refused =
            ArchiveAtFault(run) &&
            !(!folder.empty() && folderShort("unzip status " + std::to_string(run.code), true));
        return false;
    }
    result.refused = true;
    DefaultLog().Log(kSeverityError, 10136917,
                     "Refused the risk files archive %s: more than %llu bytes unpacked",
                     archivePath.c_str(), static_cast<unsigned long long>(cap));
    return false;
  };

  // What the archive lists is checked before anything of it reaches the disk.
  ArchiveProgramRun run;
  if (!ListArchive(archive, dir, waitMs, run, listing)) {
    if (run.Succeeded()) run = {ArchiveProgramRun::kExited, kUnreadableListing};
    ended(run, {});
    return result;
  }
  if (listing.files > maxMembers || listing.bytes > maxBytes) {
    DefaultLog().Log(kSeverityError, 10136904,
                     "Refused the risk files archive %s: %llu files, %llu bytes listed",
                     archivePath.c_str(), static_cast<unsigned long long>(listing.files),
                     static_cast<unsigned long long>(listing.bytes));
    result.refused = true;
    return result;
  }
  {
    std::string names;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const uint64_t namesLimit = NamesBytes(listing.files);
    run = RunArchiveProgram({"unzip", "-Z1", archive}, dir,
                            static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)), namesLimit,
                            &names, {}, static_cast<size_t>(namesLimit));
    if (run.outcome == ArchiveProgramRun::kSignalled && run.code == SIGXFSZ)
      return refuse("its member names are longer than " + std::to_string(namesLimit) + " bytes");
    if (!run.Succeeded()) {
      ended(run, {});
      return result;
    }
    std::string climbing;
    if (MemberWithPath(names, climbing))
      return refuse("its member " + kx_log::EscapeControlBytes(climbing) + " has a path");
  }
  // Unzip may write no more than the archive lists (past the least bound for a small archive, a
  // file that outgrows the listed bytes is cut a byte past them).
  cap = std::max<uint64_t>(listing.bytes, 1);
  {
    // What the unpack would write, counted byte by byte as unzip prints it, before anything of
    // it reaches the disk: an archive whose members outgrow its listing is refused having
    // written nothing, however many members share the excess.
    uint64_t streamed = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto wanted = [&] {
      stopped = keepGoing && !keepGoing();
      return !stopped;
    };
    run = RunArchiveProgram({"unzip", "-p", archive}, dir,
                            static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)), 0, nullptr,
                            wanted, 8192, &streamed, cap);
    if (!ended(run, {})) return result;
  }
  if (folderShort("unzip not started", false)) return result;
  const std::string folder = MakePrivateFolder(dir);
  if (folder.empty()) {
    couldNotUnzip();
    return result;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The unpacked bytes in all are counted as they grow as well.
  auto lastScan = std::chrono::steady_clock::now();
  const auto watch = [&] {
    if (keepGoing && !keepGoing()) {
      stopped = true;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastScan < kUnpackScanInterval) return true;
    lastScan = now;
    return UnpackedBytes(folder) <= cap;
  };
  run = RunArchiveProgram({"unzip", "-o", "-q", archive, "-d", folder}, dir,
                          static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)),
                          std::max(cap, kLeastUnpackFileLimit) + 1, nullptr, watch);
  if (!ended(run, run.Succeeded() ? std::string() : folder)) return result;
  std::string reason;
  if (!CheckUnpackedFiles(folder, cap, result.files, result.listCounter, reason)) {
    RemoveFolder(folder);
    result.files.clear();
    if (folderShort(reason, true)) return result;
    return refuse(reason);
  }
  size_t members = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++members;
  if (members > result.files.size())
    DefaultLog().Log(kSeverityWarning, 10136976,
                     "Left out %zu files of the risk files archive %s that are no risk file of "
                     "its traders or traders list",
                     members - result.files.size(), archivePath.c_str());
  result.folder = folder;
  result.ok = true;
  return result;
}

namespace {

// Traders whose audit lines an install writes by name; the rest are counted in one line.
constexpr size_t kAuditedTradersByName = 1000;

std::vector<std::string> TraderKeys() {
  std::vector<std::string> keys;
  char key[kx_deprecated_core_ns::kTraderKeySize] = {};
  uint32_t cursor = 0;
  for (int more = kx_deprecated_core_ns::TLGetFirstTrader(key, cursor); more != 0;
       more = kx_deprecated_core_ns::TLGetNextTrader(key, cursor))
    keys.emplace_back(key);
  return keys;
}

// Whether two risk files say the same of their trader (each server's own stamp left out). A name
// that is not a regular file (a folder in a risk file's place) holds no trader's text, and one
// that cannot be read says nothing the same.
bool SameLimits(const std::string& a, const std::string& b) {
  std::string first;
  std::string second;
  return kx_deprecated_core_ns::TLReadDataFile(a, first) == 1 &&
         kx_deprecated_core_ns::TLReadDataFile(b, second) == 1 &&
         kx_deprecated_core_ns::TLSameTraderLimits(first, second);
}

// Writes into the audit, as a period of the peer, every trader this server held that the install
// replaced by a different risk file or removed: whatever was stored here of them (a client's
// change too) is gone, and the audit says so. At most kAuditedTradersByName by name.
void AuditReplacedTraders(uint32_t peer, const std::vector<std::string>& replaced,
                          const std::vector<std::string>& removed) {
  if (replaced.empty() && removed.empty()) return;
  in_addr address{};
  address.s_addr = peer;
  if (kx_deprecated_core_ns::TLOpenRiskAudit(address, "", kx_deprecated_core_ns::kAuditFromPeer) !=
      1)
    return;
  const std::string from = AddressText(peer);
  size_t named = 0;
  const auto note = [&](const std::vector<std::string>& keys, const char* what) {
    for (const std::string& key : keys)
      if (named++ < kAuditedTradersByName)
        kx_deprecated_core_ns::TLWriteAuditNote(what + kx_log::EscapeControlBytes(key) +
                                                " by the risk files of " + from);
  };
  note(replaced, "Replaced Trader: ");
  note(removed, "Removed Trader: ");
  if (named > kAuditedTradersByName)
    kx_deprecated_core_ns::TLWriteAuditNote(std::to_string(named - kAuditedTradersByName) +
                                            " more traders replaced or removed by the risk "
                                            "files of " +
                                            from);
  kx_deprecated_core_ns::TLCloseRiskAudit();
}

}  // namespace

std::vector<std::string> HeldTraderKeys() { return TraderKeys(); }

std::vector<std::string> KeysLacking(const std::vector<std::string>& keys,
                                     std::vector<std::string> others) {
  std::sort(others.begin(), others.end());
  std::vector<std::string> lacking;
  for (const std::string& key : keys)
    if (!std::binary_search(others.begin(), others.end(), key)) lacking.push_back(key);
  return lacking;
}

namespace {

// The traders of the checked unpack (its list names each with its risk file).
std::vector<std::string> UnpackedTraders(const UnpackedRiskFiles& unpacked) {
  std::vector<std::string> keys;
  for (const std::string& name : unpacked.files)
    if (HasRiskExtension(name)) keys.push_back(name.substr(0, name.size() - 4));
  return keys;
}

}  // namespace

std::vector<std::string> DifferingTraders(const UnpackedRiskFiles& unpacked) {
  const std::string dir = DataDirectory();
  std::vector<std::string> differ;
  CriticalSectionLock lock(kx_deprecated_core_ns::TLGetTraderTableLock());
  const std::vector<std::string> theirs = UnpackedTraders(unpacked);
  for (const std::string& key : theirs)
    if (!SameLimits(dir + key + ".rsk", unpacked.folder + "/" + key + ".rsk"))
      differ.push_back(key);
  for (const std::string& key : KeysLacking(TraderKeys(), theirs)) differ.push_back(key);
  std::sort(differ.begin(), differ.end());
  return differ;
}

bool InstallRiskFiles(UnpackedRiskFiles& unpacked, uint32_t peer) {
  if (!unpacked.ok) return false;
  const std::string dir = DataDirectory();
  // A name taken by a folder or the like here could not be replaced: nothing is moved, so that
  // the list never names a trader whose file did not come (the next resync tries again).
  for (const std::string& name : unpacked.files) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir + name, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
      MainLog().Log(kSeverityError, 10137158,
                    "Risk files of %s not installed: %s in the data folder is not a regular file",
                    unpacked.archive.c_str(), name.c_str());
      unpacked.Discard();
      return false;
    }
  }
  {
    // Nothing reads the table between the first file moved in and the reload.
    CriticalSectionLock lock(kx_deprecated_core_ns::TLGetTraderTableLock());
    const int32_t own = kx_deprecated_core_ns::TLGetUpdateCounter();
    const std::vector<std::string> before = TraderKeys();
    const std::vector<std::string> theirs = UnpackedTraders(unpacked);
    // Replaced: a trader whose file here says other limits than the peer's.
    std::vector<std::string> replaced;
    std::error_code ec;
    for (const std::string& key : theirs)
      if (fs::exists(dir + key + ".rsk", ec) &&
          !SameLimits(dir + key + ".rsk", unpacked.folder + "/" + key + ".rsk"))
        replaced.push_back(key);
    const std::vector<std::string> removed = KeysLacking(before, theirs);
    const std::vector<std::string> added = KeysLacking(theirs, before);
    // Said, and written to the audit, before the first file moves: a server killed part-way
    // would find the peer's files in place at its next start and nothing left to compare.
    // The traders are forgotten once the line is written: this server holds the peer's data
    // from now on, and what it acknowledged is in it or was said.
    SayAcknowledgedChangesLost(peer, own, unpacked.listCounter, replaced, removed, added);
    AuditReplacedTraders(peer, replaced, removed);
    ForgetChangesAcknowledgedHere();
    ReplicationStep("install");
    for (const std::string& name : unpacked.files) {
      fs::rename(unpacked.folder + "/" + name, dir + name, ec);
      if (ec)
        DefaultLog().Log(kSeverityError, 10136902,
                         "Unable to move %s from the risk files archive, %s", name.c_str(),
                         ec.message().c_str());
    }
    ReplicationStep("installed");
    DefaultLog().Log(kSeverityInfo, 10136769, "Unzip of %s completed", unpacked.archive.c_str());
    MainLog().Log(kSeverityInfo, 10136770, "Unzip of %s completed", unpacked.archive.c_str());
    kx_deprecated_core_ns::TLClearTraderDatabase();
    kx_deprecated_core_ns::TLLoadTraderDatabase(nullptr, 0);
    MoveOrphanedRiskFiles();
  }
  unpacked.Discard();
  return true;
}

bool UnzipRiskFiles(const std::string& archivePath, uint64_t maxBytes, uint64_t maxMembers) {
  UnpackedRiskFiles unpacked = UnpackRiskFiles(archivePath, maxBytes, maxMembers);
  return InstallRiskFiles(unpacked);
}

namespace {

// Removes the entries of the directory made before `before` that `leftover` picks by name and
// type (links are not followed); returns their names.
std::vector<std::string> RemoveLeftovers(
    const std::string& dir, fs::file_time_type before,
    const std::function<bool(const std::string&, fs::file_type)>& leftover) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry;
    if (!leftover(name, it->symlink_status(entry).type()) || it->last_write_time(entry) >= before ||
        entry)
      continue;
    RemoveFolder(it->path().string());
    removed.push_back(name);
  }
  return removed;
}

}  // namespace

std::vector<std::string> RemoveLeftoverRiskFileFolders(const std::string& dir,
                                                       fs::file_time_type before) {
  return RemoveLeftovers(dir, before, [](const std::string& name, fs::file_type type) {
    // mkdtemp's shape: the prefix and six letters or digits.
    return name.size() == std::strlen(kPrivateFolderPrefix) + 6 &&
           name.rfind(kPrivateFolderPrefix, 0) == 0 && type == fs::file_type::directory;
  });
}

std::vector<std::string> RemoveLeftoverReceivedArchives(const std::string& dir,
                                                        fs::file_time_type before) {
  return RemoveLeftovers(dir, before, [](const std::string& name, fs::file_type type) {
    return name.rfind(kReceivedArchivePrefix, 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".zip") == 0 && type == fs::file_type::regular;
  });
}

bool ZipRiskFiles(std::string& name, std::string& error) {
  const std::string dir = DataDirectory();
  char text[64];
  std::snprintf(text, sizeof text, "RiskFiles_%d.zip", kx_deprecated_core_ns::TLGetUpdateCounter());
  name = text;
  const std::string path = dir + name;
  std::error_code ec;
  // An archive of the same counter holds the same data: it is sent again as it is.
  if (fs::is_regular_file(fs::symlink_status(path, ec)) && access(path.c_str(), R_OK) == 0)
    return true;

  // Written in a private folder (zip keeps its own temporary file beside the archive), so a
  // half-written archive is never served and a killed run's leftovers go at the next start.
  const std::string folder = MakePrivateFolder(dir);
  if (folder.empty()) {
    error = "Unable to create " + name;
    return false;
  }
  const std::string written = folder + "/" + name;
  std::vector<std::string> argv = {"zip", "-1", written};
  for (const std::string& file : RiskFileNames(dir)) argv.push_back("./" + file);
  for (const std::string& list : TradersListNames())
    if (fs::is_regular_file(fs::symlink_status(dir + list, ec))) argv.push_back("./" + list);
  const ArchiveProgramRun run = RunArchiveProgram(argv, dir, GetServerClock().RealMs(kZipWaitMs));
  if (run.Succeeded()) fs::rename(written, path, ec);
  RemoveFolder(folder);
  if (run.outcome == ArchiveProgramRun::kStartFailed) {
    error = "Failed to start zip.exe";
    return false;
  }
  if (!run.Succeeded()) {
    error = run.outcome == ArchiveProgramRun::kTimedOut
                ? "Timed out waiting for " + name + " to be created"
                : "zip of " + name + " failed, status " + std::to_string(run.code);
    return false;
  }
  if (ec) {
    error = "Unable to create " + name;
    return false;
  }
  return true;
}

void MoveOrphanedRiskFiles() {
  const std::string dir = DataDirectory();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) {
    DefaultLog().Log(kSeverityError, 10136785,
                     "Unable to get the datfiles directory during attempt to move orphaned .rsk "
                     "files.");
    return;
  }
  // A trader's risk file is named by its key exactly, as the table tells keys apart: a file whose
  // name differs only in case is another trader's, or nobody's.
  std::vector<std::string> keys = TraderKeys();
  std::sort(keys.begin(), keys.end());

  const std::vector<std::string> files = RiskFileNames(dir);
  if (files.empty()) {
    DefaultLog().Log(kSeverityError, 10136786,
                     "Unable to find the first .rsk file during attempt to move orphaned .rsk "
                     "files.");
    return;
  }
  std::vector<std::string> orphans;
  for (const std::string& file : files) {
    const std::string base = file.substr(0, file.size() - 4);
    if (file.compare(base.size(), 4, ".rsk") != 0 ||
        !std::binary_search(keys.begin(), keys.end(), base))
      orphans.push_back(file);
  }
  if (orphans.empty()) return;

  MainLog().Log(kSeverityInfo, 10136787, "Starting to move orphaned .rsk files...");
  const std::string folder = dir + kOldRiskFilesFolder;
  fs::create_directory(folder, ec);
  // One line for all moves, and one for all failures naming the first: a peer's list decides
  // how many there are.
  size_t moved = 0;
  size_t failed = 0;
  for (const std::string& file : orphans) {
    const std::string source = dir + file;
    const std::string target = folder + "/" + file;
    // The rename replaces an older copy of the same name.
    fs::rename(source, target, ec);
    if (!ec) {
      ++moved;
    } else if (failed++ == 0) {
      DefaultLog().Log(kSeverityError, 10136789, "Unable to move %s to %s, error %d",
                       source.c_str(), target.c_str(), ec.value());
    }
  }
  if (moved > 0)
    MainLog().Log(kSeverityInfo, 10136788, "Moved %zu orphaned .rsk files from %s to %s", moved,
                  dir.c_str(), folder.c_str());
  if (failed > 1)
    DefaultLog().Log(kSeverityError, 10136972, "Unable to move %zu orphaned .rsk files to %s",
                     failed, folder.c_str());
  MainLog().Log(kSeverityInfo, 10136790, "Moving orphaned .rsk files completed.");
}

// ---- receiving ----

ReceiveRiskFiles::ReceiveRiskFiles(uint64_t archiveLimit) : m_archiveLimit(archiveLimit) {
  Receivers().Enter(this);
}

ReceiveRiskFiles::~ReceiveRiskFiles() {
  if (m_locked) RiskFileLock::Instance().UnlockReceiving();
}

size_t ReceiveRiskFiles::LiveCount() { return Receivers().Count(); }

void ReceiveRiskFiles::End() {
  if (Receivers().Leave(this)) delete this;
}

bool ReceiveRiskFiles::Request(const RiskFilePeer& peer) {
  const std::string peerText = AddressText(peer.address);
  MainLog().Log(kSeverityInfo, 10136771, "Sending risk files request to %s", peerText.c_str());
  if (!RiskFileLock::Instance().TryLockReceiving()) {
    DefaultLog().Log(kSeverityError, 10136772,
                     "Unable to lock for receiving risk files, reason: currently sending");
    MainLog().Log(kSeverityError, 10136773,
                  "Unable to lock for receiving risk files, reason: currently sending");
    End();
    return false;
  }
  m_locked = true;
  m_source = {peer.address, peer.counter, kx_deprecated_core_ns::TLGetUpdateCounter(), peer.inbox,
              peer.compareOnly};
  const std::string dir = DataDirectory();
  m_path = dir + ReceiverArchiveName();
  if (!dir.empty()) m_file = std::make_unique<ReceivedArchive>(m_path, m_archiveLimit);
  if (!m_file || !m_file->IsOpen()) {
    m_file.reset();
    DefaultLog().Log(kSeverityError, 10136774,
                     "Failed to receive risk, reason: Unable to create %s", m_path.c_str());
    MainLog().Log(kSeverityInfo, 10136775, "Failed to receive risk, reason: Unable to create %s",
                  m_path.c_str());
    End();
    return false;
  }
  kx_stream_ns::QELmSession* session = GetServerState().session.get();
  if (session == nullptr) {
    End();
    return false;
  }
  // From here on a failure closes the stream, whose last event ends this object; it may have
  // done so before the call returns, so nothing of it is touched after a failure.
  if (!m_stream.Start(*session, m_file->Stream(), *this)) return false;
  m_stream.SetTimeout(30);
  kx_datastream_ns::DataStreamSetupRequest request;
  request.SetReceiverText((kReceiverPrefix + LocalAddressText()).c_str());
  request.SetXferType(kRiskFileTransferType);
  if (!m_stream.SendRequest(peer.inbox, request)) {
    DefaultLog().Log(kSeverityError, 10136776, "Failed to send request for Risk files");
    return false;
  }
  return true;
}

void ReceiveRiskFiles::OnEvent(uint32_t event, const char* text, const char* detail) {
  const EscapedEventText escaped(text, detail);
  text = escaped.text.c_str();
  detail = escaped.detail.c_str();
  switch (event) {
    case kx_datastream_ns::kStreamStarted:
      MainLog().Log(kSeverityInfo, 10136777, "Starting risk file transfer from %s, tmpfile = %s",
                    text, m_path.c_str());
      m_stream.SetTimeout(10);
      break;
    case kx_datastream_ns::kStreamComplete:
      MainLog().Log(kSeverityInfo, 10136778, "Risk file transfer complete from %s, tmpfile = %s",
                    text, m_path.c_str());
      m_complete = true;
      break;
    case kx_datastream_ns::kStreamFailed:
      DefaultLog().Log(kSeverityError, 10136779, "Risk file transfer failed from %s, %s", text,
                       detail);
      MainLog().Log(kSeverityInfo, 10136780, "Risk file transfer failed from %s, %s", text, detail);
      break;
    case kx_datastream_ns::kStreamClosing:
      if (m_file) {
        if (m_file->Overrun()) {
          DefaultLog().Log(kSeverityError, 10136913,
                           "Refused the risk files from %s: the archive is larger than %llu bytes",
                           text, static_cast<unsigned long long>(m_archiveLimit));
          MainLog().Log(kSeverityInfo, 10136914,
                        "Refused the risk files from %s: the archive is larger than %llu bytes",
                        text, static_cast<unsigned long long>(m_archiveLimit));
          RememberRefusedRiskFiles(m_source);
        }
        // Only an archive that arrived whole and reached the disk is put in place and unpacked;
        // any other goes with its temporary file.
        if (m_complete && !m_file->Commit()) {
          DefaultLog().Log(kSeverityError, 10136915, "Unable to write the risk files archive %s",
                           m_path.c_str());
          m_complete = false;
        }
        m_file.reset();
      }
      if (m_complete) Unzip();
      m_complete = false;
      break;
    case kx_datastream_ns::kStreamTimedOut:
      DefaultLog().Log(kSeverityError, 10136781, "Risk file transfer failed from %s, %s", text,
                       detail);
      MainLog().Log(kSeverityInfo, 10136782, "Risk file transfer failed from %s, %s", text, detail);
      break;
    case kx_datastream_ns::kStreamClosed:
      End();
      break;
    default:
      DefaultLog().Log(kSeverityError, 10136783, "ReceiveRiskFiles unknown IDataStream event");
      MainLog().Log(kSeverityInfo, 10136784, "ReceiveRiskFiles unknown IDataStream event");
      break;
  }
}

void ReceiveRiskFiles::Unzip() {
  // The unpack takes the receive lock over, and gives it back once the archive is taken or
  // refused.
  StartRiskFileUnpack(m_path, m_source);
  m_locked = false;
}

// ---- sending ----

SendRiskFiles::SendRiskFiles() { Senders().Enter(this); }

SendRiskFiles::~SendRiskFiles() {
  if (m_locked) RiskFileLock::Instance().UnlockSending();
  if (m_requester != 0) Senders().ReleasePartner(m_requester);
}

size_t SendRiskFiles::LiveCount() { return Senders().Count(); }

void SendRiskFiles::End() {
  if (Senders().Leave(this)) delete this;
}

bool SendRiskFiles::Zip(std::string& name, std::string& error) {
  CriticalSectionLock lock(Senders().section);
  return ZipRiskFiles(name, error);
}

bool SendRiskFiles::Send(const kx_datastream_ns::DataStreamSetupRequest& request,
                         const kx_stream_ns::QELmSubject& replySubject) {
  kx_stream_ns::QELmSession* session = GetServerState().session.get();
  if (session == nullptr) {
    End();
    return false;
  }
  // The requester's own words: escaped wherever they are logged.
  const std::string receiverText = kx_log::EscapeControlBytes(request.GetReceiverText());
  const char* receiver = receiverText.c_str();
  kx_datastream_ns::DataStreamRequestContext context;
  const uint32_t requester = ReceiverAddress(request.GetReceiverText());
  if (!PeerAllowed(requester)) {
    DefaultLog().Log(kSeverityWarning, 10136908, "Denied risk files request from %s", receiver);
    MainLog().Log(kSeverityInfo, 10136909, "Denied risk files request from %s", receiver);
    request.MakeRequestContext(context, *session, replySubject, "");
    kx_datastream_ns::DataStreamSend::SendSetupResponse(context, 1, "denied");
    End();
    return false;
  }
  // A requester asking again while its send runs gets no second one (its own time-out ends its
  // attempt, as for a refused lock).
  if (!Senders().TakePartner(requester)) {
    DefaultLog().Log(kSeverityInfo, 10136978,
                     "Refused risk files request from %s: a send to it runs", receiver);
    End();
    return false;
  }
  m_requester = requester;
  if (!RiskFileLock::Instance().TryLockSending()) {
    DefaultLog().Log(kSeverityInfo, 10136791, "Failed to acquire sendlock for risk files");
    MainLog().Log(kSeverityInfo, 10136792, "Failed to acquire sendlock for risk files");
    End();
    return false;
  }
  m_locked = true;
  MainLog().Log(kSeverityInfo, 10136793, "Sending risk files to %s", receiver);
  std::string error;
  const bool zipped = Zip(m_name, error);
  const std::string senderText = m_name + " on " + LocalAddressText();
  request.MakeRequestContext(context, *session, replySubject, senderText.c_str());
  if (!zipped) {
    kx_datastream_ns::DataStreamSend::SendSetupResponse(context, 2, error.c_str());
    DefaultLog().Log(kSeverityError, 10136794, "Failed to send risk, reason:  %s", error.c_str());
    MainLog().Log(kSeverityInfo, 10136795, "Failed to send risk, reason:  %s", error.c_str());
    End();
    return false;
  }
  m_file.open(DataDirectory() + m_name, std::ios::binary);
  if (!m_file.is_open()) {
    const std::string reason = "Unable to open " + m_name;
    kx_datastream_ns::DataStreamSend::SendSetupResponse(context, 2, reason.c_str());
    DefaultLog().Log(kSeverityError, 10136796, "Failed to send risk, reason: Unable to open %s",
                     m_name.c_str());
    MainLog().Log(kSeverityError, 10136797, "Failed to send risk, reason: Unable to open %s",
                  m_name.c_str());
    End();
    return false;
  }
  // The send lock guards the snapshot (the zip and the open above), not the stream: the stream
  // reads this archive's own file, which no receive changes. Held through the stream, any
  // requester that reads slowly and asks again would keep this server from ever receiving.
  RiskFileLock::Instance().UnlockSending();
  m_locked = false;
  // A failure closes the stream, whose last event ends this object (see Request).
  return m_stream.Start(m_file, *this, context);
}

void SendRiskFiles::OnEvent(uint32_t event, const char* text, const char* detail) {
  const EscapedEventText escaped(text, detail);
  text = escaped.text.c_str();
  detail = escaped.detail.c_str();
  switch (event) {
    case kx_datastream_ns::kStreamStarted:
      MainLog().Log(kSeverityInfo, 10136798, "Starting risk file transfer to %s", text);
      break;
    case kx_datastream_ns::kStreamComplete:
      MainLog().Log(kSeverityInfo, 10136799, "Risk file transfer complete to %s", text);
      break;
    case kx_datastream_ns::kStreamFailed:
      DefaultLog().Log(kSeverityError, 10136800, "Risk file transfer failed to %s, %s", text,
                       detail);
      MainLog().Log(kSeverityInfo, 10136801, "Risk file transfer failed to %s, %s", text, detail);
      break;
    case kx_datastream_ns::kStreamClosing:
      // The stream sends nothing more: the requester's place goes now, not once the messaging
      // layer confirms the inbox closed, which on a loaded host can come after the requester's
      // next request and would leave that one unanswered until its time-out.
      if (m_requester != 0) Senders().ReleasePartner(m_requester);
      m_requester = 0;
      break;
    case kx_datastream_ns::kStreamTimedOut:
      DefaultLog().Log(kSeverityError, 10136802, "Risk file transfer timed out to %s, %s", text,
                       detail);
      MainLog().Log(kSeverityError, 10136803, "Risk file transfer timed out to %s, %s", text,
                    detail);
      break;
    case kx_datastream_ns::kStreamClosed:
      End();
      break;
    default:
      DefaultLog().Log(kSeverityError, 10136804, "SendRiskFiles unknown IDataStream event");
      break;
  }
}

}  // namespace kx_server_ns
