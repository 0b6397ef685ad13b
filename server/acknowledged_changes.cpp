#include "server/acknowledged_changes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "core/log/escaped_text.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "risk/risk_environment.h"
#include "risk/trader_key.h"
#include "risk/trader_table.h"

namespace kx_server_ns {
namespace {

namespace tl = kx_deprecated_core_ns;
using kx_log::kSeverityError;

kx_log::Logger& DefaultLog() { return kx_log::GetDefaultLogger(); }
kx_log::Logger& MainLog() { return kx_log::GetMainLog(); }

ReplicationStepHook& StepHook() {
  static ReplicationStepHook hook = nullptr;
  return hook;
}

// Traders named in the line of changes lost; the rest are counted.
constexpr size_t kLostTradersNamed = 20;
// What a read of the file takes at most: every name kept, each on a line of its own after a cut
// one. A longer file was not written by this server; what lies past the bound is not read.
constexpr size_t kLongestLine = tl::kTraderKeySize;
constexpr off_t kMostBytesRead = static_cast<off_t>(kAcknowledgedTradersKept * 2 * kLongestLine);
constexpr size_t kReadChunk = 64 * 1024;

// Invariant: every trader in `traders` has a line of its own in the file, written and synced
// before its change was stored (a new file's entry lasts by the folder sync of that change), and
// a trader leaves the file only once the line that says its change lost is written
// (SayAcknowledgedChangesLost), or once the peer's data this server takes holds its change.
// A change that fails after its note takes the note back; a kill in between leaves the name,
// which at worst names a change that was never stored. Bound: kAcknowledgedTradersKept names,
// past which a change of a trader not yet named is refused rather than stored unnamed.
struct AcknowledgedHere {
  std::mutex lock;
  // The data folder whose file the names were read from; read again when it changes.
  std::string folder;
  bool read = false;
  std::set<std::string> traders;
  // The name the last note added and the file's size before it, until its change is stored or
  // taken back.
  std::string lastNoted;
  off_t sizeBefore = 0;
};

AcknowledgedHere& Acknowledged() {
  static AcknowledgedHere* acknowledged = new AcknowledgedHere;
  return *acknowledged;
}

std::string DataDirectory() {
  std::string dir = tl::GetRiskEnvironment().GetDatfileDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string Path(const AcknowledgedHere& acknowledged) {
  return acknowledged.folder + kAcknowledgedTradersFile;
}

// Takes the complete lines of `text` that are trader keys; `skipping` carries a line too long to
// be a key across chunks, `line` the start of a line the next chunk ends.
void TakeLines(std::string_view text, std::string& line, bool& skipping,
               std::set<std::string>& traders) {
  for (const char c : text) {
    if (c == '\n') {
      if (!skipping && tl::TLIsValidTraderKey(line) && traders.size() < kAcknowledgedTradersKept)
        traders.insert(line);
      line.clear();
      skipping = false;
    } else if (!skipping) {
      line += c;
      if (line.size() >= kLongestLine) {
        line.clear();
        skipping = true;
      }
    }
  }
}

// Under the lock: the names of the current data folder, read from its file at first use. A line
// that is not a trader key is skipped whole; a last line without its line break was cut inside
// its append, before its change was stored, and is skipped too.
void ReadAcknowledged(AcknowledgedHere& acknowledged) {
  const std::string folder = DataDirectory();
  if (acknowledged.read && acknowledged.folder == folder) return;
  acknowledged.read = true;
  acknowledged.folder = folder;
  acknowledged.traders.clear();
  acknowledged.lastNoted.clear();
  if (folder.empty()) return;
  const std::string path = Path(acknowledged);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string chunk(kReadChunk, '\0');
  std::string line;
  bool skipping = false;
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    TakeLines(std::string_view(chunk.data(), static_cast<size_t>(n)), line, skipping,
              acknowledged.traders);
    total += n;
    if (total >= kMostBytesRead) {
      DefaultLog().Log(kSeverityError, 10137171,
                       "%s is longer than %lld bytes: the names past them are not read",
                       path.c_str(), static_cast<long long>(kMostBytesRead));
      break;
    }
  }
  ::close(fd);
}

void LogNotNoted(const std::string& key, const std::string& path, const std::string& reason) {
  DefaultLog().Log(kSeverityError, 10137161, "Unable to note trader %s in %s: %s", key.c_str(),
                   path.c_str(), reason.c_str());
}

// A folder or other non-file at the file's place is renamed "<file>.stray" with a line, as a
// kept name the server did not write is, and never read. False, with the reason, when it stays.
bool SetAsideNonFile(const std::string& path, std::string& reason) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  const std::string target = path + ".stray";
  if (::rename(path.c_str(), target.c_str()) != 0) {
    reason =
        "it is not a regular file and could not be set aside, " + std::string(std::strerror(errno));
    return false;
  }
  DefaultLog().Log(kSeverityError, 10137172, "%s set aside as %s: it is not a regular file",
                   path.c_str(), target.c_str());
  ReplicationStep("set aside");
  return true;
}

// Writes all of `text` at the end of the open file.
bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

// Under the lock: appends the key on a line of its own, synced; a file made afresh (its old one
// removed or set aside meanwhile) first gets every name kept. A write cut short is taken back.
bool AppendAcknowledged(AcknowledgedHere& acknowledged, const std::string& key,
                        std::string& reason) {
  const std::string path = Path(acknowledged);
  if (!SetAsideNonFile(path, reason)) {
    LogNotNoted(key, path, reason);
    return false;
  }
  ReplicationStep("note");
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = fd < 0 ? std::strerror(errno) : "it is not a regular file";
    if (fd >= 0) ::close(fd);
    LogNotNoted(key, path, reason);
    return false;
  }
  const off_t size = st.st_size;
  std::string text;
  if (size == 0) {
    for (const std::string& kept : acknowledged.traders) text += kept + '\n';
  } else {
    // A last line cut inside its append stays a line of its own.
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') text = "\n";
  }
  text += key + '\n';
  const bool ok = WriteAll(fd, text) && ::fdatasync(fd) == 0;
  const int error = errno;
  if (!ok && ::ftruncate(fd, size) != 0) {
    // What was written stays: a name cut there is skipped, one whole is at worst said too often.
  }
  ::close(fd);
  if (!ok) {
    // A file the failed write made holds nothing: it goes.
    if (size == 0) ::unlink(path.c_str());
    reason = std::strerror(error);
    LogNotNoted(key, path, reason);
    return false;
  }
  acknowledged.lastNoted = key;
  // A take-back keeps the names a file made afresh got, and the cut line as it was.
  acknowledged.sizeBefore = size != 0 ? size : static_cast<off_t>(text.size() - key.size() - 1);
  ReplicationStep("noted");
  return true;
}

}  // namespace

bool NoteChangeAcknowledgedHere(const std::string& trader, std::string& reason) {
  // The table's own key (the trader text came from a client); the table's lock is taken before
  // this state's, as an install does.
  std::string key;
  {
    kx_coreutils_ns::CriticalSectionLock table(tl::TLGetTraderTableLock());
    const tl::TraderDB* entry = tl::TLFindTrader(trader.c_str());
    if (entry != nullptr) key = std::string(tl::FieldText(entry->szTrader));
  }
  AcknowledgedHere& acknowledged = Acknowledged();
  std::lock_guard<std::mutex> lock(acknowledged.lock);
  ReadAcknowledged(acknowledged);
  acknowledged.lastNoted.clear();
  if (key.empty() || acknowledged.folder.empty()) return true;
  if (acknowledged.traders.count(key) != 0) return true;
  if (acknowledged.traders.size() >= kAcknowledgedTradersKept) {
    reason = std::to_string(kAcknowledgedTradersKept) +
             " traders changed since the last install of a peer's risk files are named already, "
             "no more can be";
    return false;
  }
  if (!AppendAcknowledged(acknowledged, key, reason)) return false;
  acknowledged.traders.insert(key);
  return true;
}

void TakeBackAcknowledgedNote(const std::string& trader) {
  AcknowledgedHere& acknowledged = Acknowledged();
  std::lock_guard<std::mutex> lock(acknowledged.lock);
  if (acknowledged.lastNoted.empty() || acknowledged.lastNoted != trader.c_str()) return;
  acknowledged.traders.erase(acknowledged.lastNoted);
  acknowledged.lastNoted.clear();
  const std::string path = Path(acknowledged);
  bool cut = false;
  if (acknowledged.sizeBefore == 0) {
    // The note made the file: it goes, as a file that holds nothing.
    cut = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    cut = fd >= 0 && ::ftruncate(fd, acknowledged.sizeBefore) == 0 && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
  }
  if (!cut)
    DefaultLog().Log(kSeverityError, 10137173,
                     "Unable to take the name of a change not stored out of %s: %s", path.c_str(),
                     std::strerror(errno));
  ReplicationStep("taken back");
}

std::vector<std::string> SayAcknowledgedChangesLost(uint32_t peer, int32_t own, int32_t theirs,
                                                    const std::vector<std::string>& replaced,
                                                    const std::vector<std::string>& removed,
                                                    const std::vector<std::string>& added) {
  std::vector<std::string> lost;
  {
    AcknowledgedHere& acknowledged = Acknowledged();
    std::lock_guard<std::mutex> lock(acknowledged.lock);
    ReadAcknowledged(acknowledged);
    for (const auto* keys : {&replaced, &removed, &added})
      for (const std::string& key : *keys)
        if (acknowledged.traders.count(key) != 0) lost.push_back(key);
  }
  if (lost.empty()) return lost;
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  std::string names;
  for (size_t i = 0; i < lost.size() && i < kLostTradersNamed; ++i)
    names += (i == 0 ? "" : ", ") + kx_log::EscapeControlBytes(lost[i]);
  if (lost.size() > kLostTradersNamed)
    names += " and " + std::to_string(lost.size() - kLostTradersNamed) + " more";
  static constexpr const char* kText =
      "Risk files of VS %s at update count %d replace changes acknowledged here at %d: traders %s";
  char from[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = peer;
  inet_ntop(AF_INET, &address, from, sizeof from);
  DefaultLog().Log(kSeverityError, 10137156, kText, from, theirs, own, names.c_str());
  MainLog().Log(kSeverityError, 10137157, kText, from, theirs, own, names.c_str());
  // The logger writes on a thread of its own: the line is written here, so that a kill after the
  // names are forgotten cannot take it. The main log's file is written through; its queue holds
  // what the last few milliseconds logged.
  if (MainLog().GetState() != kx_log::Logger::kNotStarted) MainLog().Flush(true);
  ReplicationStep("said");
  return lost;
}

void ForgetAcknowledgedTraders(const std::vector<std::string>& traders) {
  AcknowledgedHere& acknowledged = Acknowledged();
  std::lock_guard<std::mutex> lock(acknowledged.lock);
  ReadAcknowledged(acknowledged);
  for (const std::string& key : traders) acknowledged.traders.erase(key);
}

void ForgetChangesAcknowledgedHere() {
  AcknowledgedHere& acknowledged = Acknowledged();
  std::lock_guard<std::mutex> lock(acknowledged.lock);
  ReadAcknowledged(acknowledged);
  acknowledged.traders.clear();
  acknowledged.lastNoted.clear();
  if (acknowledged.folder.empty()) return;
  const std::string path = Path(acknowledged);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ReplicationStep("forget");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    DefaultLog().Log(kSeverityError, 10137159, "Unable to remove %s: %s", path.c_str(),
                     std::strerror(errno));
  ReplicationStep("forgot");
}

void SetReplicationStepHook(ReplicationStepHook hook) { StepHook() = hook; }

void ReplicationStep(const char* step) {
  if (StepHook() != nullptr) StepHook()(step);
}

}  // namespace kx_server_ns
