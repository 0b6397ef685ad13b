/*
 * Holds the latest status packet of each reporting process, per exchange, and turns the table into
 * broadcast replies. HandleStatusPackets adjusts and checks incoming packets, then overwrites or
 * appends their entries. PublishProcessStatus sends the fresh entries and those stale ones that
 * still have a generate count, and SweepAllExchanges removes what has ended or run out. Publishing
 * lowers the counts and the sweep judges them, so a cycle must publish first and sweep second. The
 * public methods take the lock; the private ones rely on it being held.
 */
#include "server/status_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "config/aenum_types.h"
#include "config/cofrax_api.h"
#include "config/exchange_ids.h"
#include "core/log/log_message_stream.h"
#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/kx_date.h"
#include "messaging/api/qelm_sender.h"
#include "platform/process_handle.h"
#include "platform/regular_file.h"
#include "server/server_clock.h"
#include "stream/stream_exceptions.h"
#include "stream/trn_code_values.h"

namespace kx_server_ns {

using kx_core_ns::Header;
using kx_core_ns::Reply;
using kx_core_ns::SAR_ProcessInfo;
using kx_core_ns::SAR_StatusPKT;
using kx_core_ns::StatusPKT;
using kx_coreutils_ns::CriticalSectionLock;

namespace {

// Must stay equal to the constant of that name in the status publisher's header, which is not
// included here.
constexpr int32_t kProcNameReply = 18491;  // KX_PROC_NAME_REPLY

std::string ServiceName(uint32_t code) {
  std::string name;
  kx_core_ns::GetServiceName(static_cast<int32_t>(code), name);
  return name;
}

// The lines "<text> [<number>]" of the table, on the default log.
void LogCounted(kx_log::LogSeverity severity, uint32_t id, std::string text, int number) {
  kx_log::GetDefaultLogger().Log(severity, id, "%s [%d]", text.c_str(), number);
}

// The format must take a string, a string and an integer, in that order: service, exchange name,
// process id. Longer text is cut at 511 characters.
std::string Format(const char* format, const std::string& service, int32_t exchange, uint32_t pid) {
  char text[512];
  std::snprintf(text, sizeof text, format, service.c_str(), kx_core_ns::GetExchangeName(exchange),
                static_cast<int>(pid));
  return text;
}

// The process whose life stands for the entry: a client entry (code 3) names it in cltAddr.
uint32_t EntryProcessId(const StatusPKT& packet) {
  // For code 3 this field holds a process id, not an address; HandleStatusPackets puts it there.
  return packet.serverCode == 3 ? packet.cltAddr.s_addr : packet.pid;
}

bool Gone(uint32_t pid) { return kx_platform_ns::IsProcessGone(static_cast<pid_t>(pid)); }

// An entry's identity within its exchange.
uint64_t EntryKey(uint32_t pid, uint32_t serverCode) {
  // The process id fills the upper 32 bits and the code the lower: pid 2 with code 3 gives
  // 0x200000003. One process reporting under two codes thus has two entries.
  return (static_cast<uint64_t>(pid) << 32) | serverCode;
}

// The pointer goes into the entries vector and is valid only until that vector is next changed.
StatusTable::Entry* FindEntry(StatusTable::ExchangeRecord& record, uint32_t pid,
                              uint32_t serverCode) {
  const auto found = record.index.find(EntryKey(pid, serverCode));
  return found == record.index.end() ? nullptr : &record.entries[found->second];
}

class SessionSink : public StatusReplySink {
 public:
  explicit SessionSink(kx_stream_ns::QELmSession& session) : m_session(session) {}
  void Publish(const std::string& subject, const kx_stream_ns::QELmSubject& replySubject,
               Reply& reply) override {
    kx_stream_ns::QELmSender sender = m_session.CreateSender(subject);
    sender.SendWithReply(replySubject, reply);
  }

 private:
  kx_stream_ns::QELmSession& m_session;
};

}  // namespace

std::string ExchangeSubject(const std::string& subject, int32_t exchange) {
  // "KXQEL.SrvSts." with exchange 12 becomes "KXQEL.SrvSts.12". A subject without the final dot is
  // used as it is, so the replies of all exchanges go to that one subject.
  if (subject.empty() || subject.back() != '.') return subject;
  return subject + std::to_string(exchange);
}

void StatusTable::ReadDebugFlags() {
  BriskoNS::CofraxApi api;
  bool heartbeatLog = false;
  int32_t generate = 0;
  // A failed read means off here and 0 below, whatever the call may have left in the variable.
  if (!api.GetBool(std::string(kDebugPrefix) + "HB-Debug", heartbeatLog, BriskoNS::kSourceBest))
    heartbeatLog = false;
  if (!api.GetInt(std::string(kDebugPrefix) + "HB-Generate", generate, BriskoNS::kSourceBest))
    generate = 0;
  SetDebugFlags(heartbeatLog, generate);
}

void StatusTable::SetDebugFlags(bool heartbeatLog, int generate) {
  CriticalSectionLock lock(m_lock);
  m_heartbeatLog = heartbeatLog;
  // Reaches an entry only when its next packet arrives, since UpdateStatusEntry copies the value
  // into the entry.
  m_generate = generate;
}

// An unknown exchange gives null and adds nothing. The pointer is valid only until another record
// is added, as that may move the vector.
StatusTable::ExchangeRecord* StatusTable::GetExchangeRecord(int32_t exchange) {
  if (!kx_core_ns::IsKnownExchangeId(exchange)) return nullptr;
  for (ExchangeRecord& record : m_records) {
    if (record.exchange == exchange) return &record;
  }
  m_records.push_back(ExchangeRecord{exchange, {}, {}, {}});
  return &m_records.back();
}

bool StatusTable::ValidateStatusEntry(const StatusPKT& packet) const {
  const size_t services = kx_core_ns::AEnum_Services::StaticTable().size();
  if (packet.serverCode < services && kx_core_ns::IsKnownExchangeId(packet.exchange)) return true;
  kx_log::GetDefaultLogger().Log(kx_log::kSeverityInfo, 10000924,
                                 "Bad server status ignored Exch:%d Srv:%d.", packet.exchange,
                                 static_cast<int>(packet.serverCode));
  return false;
}

void StatusTable::UpdateStatusEntry(ExchangeRecord& record, const StatusPKT& packet) {
  const int64_t now = GetServerClock().NowSeconds();
  // The whole packet is replaced, including a status set through SetStatusEntryStatus, and both
  // the age and the generate count start afresh.
  if (Entry* entry = FindEntry(record, packet.pid, packet.serverCode)) {
    entry->kind = 1;
    entry->generateCount = m_generate;
    entry->refreshed = now;
    entry->packet = packet;
    return;
  }
  // The size is taken before the append and so is the new entry's position: with three entries
  // present it is 3. Appending first would make the index point one past the entry.
  record.index.emplace(EntryKey(packet.pid, packet.serverCode), record.entries.size());
  record.entries.push_back(Entry{1, m_generate, now, packet});
  LogCounted(kx_log::kSeverityInfo, 10000925,
             Format("%s is up. Exch:%s Pid:%d", ServiceName(packet.serverCode), record.exchange,
                    packet.pid),
             static_cast<int>(record.entries.size()));
}

void StatusTable::HandleStatusPackets(int kind, const Reply& reply) {
  if (kind != 1) return;
  CriticalSectionLock lock(m_lock);
  ExchangeRecord* record = GetExchangeRecord(reply.header.exchange);
  const auto* list = reply.PayloadAs<SAR_StatusPKT>();
  if (record == nullptr || list == nullptr) return;
  // Never past the packets that came, whatever the header claims.
  const uint32_t count = std::min<uint32_t>(
      static_cast<uint32_t>(std::max(reply.header.nElements, 0)), list->GetSize());
  StatusPKT* packets = const_cast<SAR_StatusPKT*>(list)->GetArray();
  // The latest code 2 process seen so far in this reply, so the order of the packets matters: it
  // serves only the code 3 packets that follow it.
  uint32_t rememberedPid = 0;
  // A header claiming 5 elements over three packets gives a count of 3, and a negative claim gives
  // 0.
  for (uint32_t i = 0; i < count; ++i) {
    // Worked on as a copy, so the caller's reply stays unchanged.
    StatusPKT packet = packets[i];
    if (packet.serverCode == 2) rememberedPid = packet.pid;
    if (packet.serverCode == 3) {
      packet.cltAddr.s_addr = packet.pid;
      // With code 2 pid 400 followed by code 3 pid 77, the entry is tied to 77 while that process
      // lives, otherwise to 400. Without an earlier code 2 packet the fallback is 0.
      if (Gone(packet.pid)) packet.cltAddr.s_addr = rememberedPid;
    }
    if (!ValidateStatusEntry(packet)) continue;
    UpdateStatusEntry(*record, packet);
  }
}

void StatusTable::StoreProcessInfo(const Reply& reply) {
  CriticalSectionLock lock(m_lock);
  ExchangeRecord* record = GetExchangeRecord(reply.header.exchange);
  const auto* list = reply.PayloadAs<SAR_ProcessInfo>();
  if (record == nullptr || list == nullptr) return;
  kx_core_ns::ProcessInfo* infos = const_cast<SAR_ProcessInfo*>(list)->GetArray();
  // Records are appended without a check for duplicates and stay until the next sweep.
  for (uint32_t i = 0; i < list->GetSize(); ++i) record->processRecords.push_back(infos[i]);
}

int StatusTable::PublishProcessStatus(kx_stream_ns::QELmSession& session,
                                      const std::string& subject,
                                      const kx_stream_ns::QELmSubject& replySubject,
                                      const Header& header, bool generate) {
  SessionSink sink(session);
  return PublishProcessStatus(sink, subject, replySubject, header, generate);
}

int StatusTable::PublishProcessStatus(StatusReplySink& sink, const std::string& subject,
                                      const kx_stream_ns::QELmSubject& replySubject,
                                      const Header& header, bool generate) {
  // Held across both halves and their sends, so both work on the same table, and threads that
  // store packets wait until the sending is over.
  CriticalSectionLock lock(m_lock);
  PublishExchangeStatus(sink, subject, replySubject, header, generate);
  PublishProcessInfo(sink, subject, header);
  return 1;
}

void StatusTable::PublishExchangeStatus(StatusReplySink& sink, const std::string& subject,
                                        const kx_stream_ns::QELmSubject& replySubject,
                                        const Header& header, bool generate) {
  // Read once, so that the entries of all exchanges are judged against the same moment.
  const int64_t now = GetServerClock().NowSeconds();
  for (ExchangeRecord& record : m_records) {
    // Only a record without entries is passed over. One whose entries are all left out below still
    // sends a reply with zero elements.
    if (record.entries.empty()) continue;
    // The pointers stay valid because the lock is held and the loop changes no entries vector.
    std::vector<const StatusPKT*> included;
    for (Entry& entry : record.entries) {
      // An entry refreshed at second 100 is fresh up to 109 and stale from 110.
      if (now < entry.refreshed + kFreshSeconds) {
        included.push_back(&entry.packet);
        continue;
      }
      // A stale entry of an ended process is neither sent nor counted down; removal is left to the
      // sweep.
      if (Gone(entry.packet.pid)) continue;
      // With a count of 2, a stale entry is sent in two more broadcasts (2 to 1, 1 to 0). The
      // third leaves it out and sets -1, which makes the following sweep drop it. With generate
      // false the counts stay as they are.
      if (entry.generateCount > 0) {
        included.push_back(&entry.packet);
        if (generate) {
          LogCounted(
              kx_log::kSeverityWarning, 10000931,
              Format("%s status generated. Exch:%s Pid:%d", ServiceName(entry.packet.serverCode),
                     record.exchange, entry.packet.pid),
              entry.generateCount - 1);
          --entry.generateCount;
        }
      } else if (generate) {
        --entry.generateCount;
      }
    }
    SAR_StatusPKT list(static_cast<uint32_t>(included.size()));
    StatusPKT* packets = list.GetArray();
    for (size_t i = 0; i < included.size(); ++i) packets[i] = *included[i];
    Reply reply;
    reply.header = header;
    reply.header.exchange = record.exchange;
    reply.header.nElements = static_cast<int32_t>(included.size());
    reply.SetPayload(&list, false);
    // Caught per exchange, so that a KXMException on one does not keep the others from being sent.
    // The heartbeat line is written only after a successful send.
    try {
      sink.Publish(ExchangeSubject(subject, record.exchange), replySubject, reply);
      if (m_heartbeatLog) WriteHeartbeatLog(reply);
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::LogExceptionText(e.GetMessage());
    }
  }
}

void StatusTable::PublishProcessInfo(StatusReplySink& sink, const std::string& subject,
                                     const Header& header) {
  for (ExchangeRecord& record : m_records) {
    if (record.processRecords.empty()) continue;
    SAR_ProcessInfo list(static_cast<uint32_t>(record.processRecords.size()));
    kx_core_ns::ProcessInfo* infos = list.GetArray();
    for (size_t i = 0; i < record.processRecords.size(); ++i) infos[i] = record.processRecords[i];
    Reply reply;
    reply.header = header;
    // The copied header carries the code of the status reply, which would misname this payload.
    reply.header.trnCode = kProcNameReply;
    reply.header.exchange = record.exchange;
    reply.header.nElements = static_cast<int32_t>(record.processRecords.size());
    reply.SetPayload(&list, false);
    try {
      sink.Publish(ExchangeSubject(subject, record.exchange), kx_stream_ns::QELmSubject(), reply);
    } catch (const kx_stream_ns::KXMException& e) {
      kx_log::LogExceptionText(e.GetMessage());
    }
  }
}

int StatusTable::SweepAllExchanges() {
  CriticalSectionLock lock(m_lock);
  for (ExchangeRecord& record : m_records) {
    SweepDeadProcesses(record);
    // Emptied even for exchanges that lost no entry, so that records already broadcast are not
    // sent again in the next cycle.
    record.processRecords.clear();
  }
  return 1;
}

// One pass that keeps the survivors in order; each down line counts the entries there were
// before that removal.
void StatusTable::SweepDeadProcesses(ExchangeRecord& record) {
  std::vector<Entry>& entries = record.entries;
  size_t kept = 0;
  for (size_t at = 0; at < entries.size(); ++at) {
    Entry& entry = entries[at];
    const uint32_t pid = EntryProcessId(entry.packet);
    // An entry survives only if its process lives and its count is not negative; a count of 0
    // still has one broadcast to go.
    if (!Gone(pid) && entry.generateCount >= 0) {
      if (kept != at) entries[kept] = std::move(entry);
      ++kept;
      continue;
    }
    std::string text = Format("Server %s is down. Exch:%s Pid:%d",
                              ServiceName(entry.packet.serverCode), record.exchange, pid);
    if (text.size() > 128) text.resize(128);
    // With five entries of which positions 1 and 3 go, the lines show 5 and then 4, since at minus
    // kept is the number already removed.
    LogCounted(kx_log::kSeverityInfo, 10000926, text,
               static_cast<int>(entries.size() - (at - kept)));
  }
  // Nothing was removed, so no entry moved and the index still fits.
  if (kept == entries.size()) return;
  entries.resize(kept);
  // Survivors have shifted: positions 0, 2 and 4 are now 0, 1 and 2. The keys use the packet's own
  // pid, as FindEntry does, not the one from EntryProcessId.
  record.index.clear();
  for (size_t at = 0; at < kept; ++at)
    record.index.emplace(EntryKey(entries[at].packet.pid, entries[at].packet.serverCode), at);
}

int StatusTable::SetStatusEntryStatus(int32_t exchange, uint32_t pid, uint32_t serverCode,
                                      int32_t status) {
  CriticalSectionLock lock(m_lock);
  // Searches directly instead of through GetExchangeRecord, which would add an empty record for a
  // known exchange not yet in the table.
  for (ExchangeRecord& record : m_records) {
    if (record.exchange != exchange) continue;
    if (Entry* entry = FindEntry(record, pid, serverCode)) {
      // The age and the generate count are untouched, so this does not keep a stale entry alive.
      entry->packet.status = status;
      return 1;
    }
  }
  return 0;
}

void StatusTable::WriteHeartbeatLog(const Reply& reply) const {
  const char* directory = kx_coreutils_ns::GetLogfileDir();
  if (directory == nullptr || directory[0] == '\0') return;
  // A FIFO or device in the log's place is refused (told once until the log opens again), so
  // that the status cycle never waits on it.
  static std::atomic<bool> s_refusalTold{false};
  // The name is appended as it is, so the directory text must bring its own trailing separator.
  const std::string path = std::string(directory) + "HB.log";
  bool notRegular = false;
  std::FILE* file = kx_platform_ns::OpenRegularFileForAppend(path, false, &notRegular);
  if (file == nullptr) {
    // The exchange returns the previous value, so only the first refusal is logged; other failures
    // to open pass silently.
    if (notRegular && !s_refusalTold.exchange(true))
      kx_log::GetDefaultLogger().Log(kx_log::kSeverityError, 10136700,
                                     "Refused %s: not a regular file", path.c_str());
    return;
  }
  s_refusalTold = false;
  // Taken once, so that all lines of a reply carry the same time.
  const int64_t nowMs = GetServerClock().NowMs();
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  kx_coreutils_ns::KXTime time{
      static_cast<uint16_t>(nowMs % 1000), static_cast<uint8_t>(local.tm_sec),
      static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_hour)};
  const std::string timeText = kx_coreutils_ns::FormatTime(time);
  const auto* list = reply.PayloadAs<SAR_StatusPKT>();
  const uint32_t count = list != nullptr ? list->GetSize() : 0;
  StatusPKT* packets = count != 0 ? const_cast<SAR_StatusPKT*>(list)->GetArray() : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    // The heartbeat log is a text-mode log of this system: CR LF line ends.
    std::fprintf(file, "HB: %s %d %d\r\n", timeText.c_str(),
                 static_cast<int>(packets[i].serverCode), packets[i].exchange);
  }
  std::fclose(file);
}

std::vector<StatusTable::ExchangeRecord> StatusTable::Snapshot() const {
  // The copy is made under the lock, so the caller can read it afterwards without holding one.
  CriticalSectionLock lock(m_lock);
  return m_records;
}

void StatusTable::Clear() {
  CriticalSectionLock lock(m_lock);
  m_records.clear();
}

StatusTable& GetStatusTable() {
  static StatusTable* table = new StatusTable;  // used by the monitor thread until exit
  return *table;
}

}  // namespace kx_server_ns
