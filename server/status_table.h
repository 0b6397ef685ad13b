// The process-status table: per exchange, the latest status packet of every local process that
// reports to this server (and this server's own), plus the process records received since the
// last sweep. At every status broadcast the table is published per exchange and swept: stale
// entries live on only while their generate count lasts, ended processes go. With "HB-Debug"
// every published entry is also written to the heartbeat log "HB.log".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sys/kx_critical_section.h"
#include "messages/server/process_info.h"
#include "messages/server/status_pkt.h"
#include "messaging/api/qelm_session.h"
#include "stream/carriers.h"

namespace kx_server_ns {

// Where the table's replies go: the session in the server, a recorder in tests.
class StatusReplySink {
 public:
  virtual ~StatusReplySink() = default;
  // Publishes the reply on the subject, naming the reply subject when it is set.
  virtual void Publish(const std::string& subject, const kx_stream_ns::QELmSubject& replySubject,
                       kx_core_ns::Reply& reply) = 0;
};

class StatusTable {
 public:
  static constexpr int64_t kFreshSeconds = 10;
  static constexpr const char* kDebugPrefix = "Cofrax.Core.Velm.VelmServer.Debug.";

  struct Entry {
    int kind = 1;  // 1: a server's entry
    int generateCount = 0;
    int64_t refreshed = 0;  // seconds on the server clock
    kx_core_ns::StatusPKT packet;
  };
  struct ExchangeRecord {
    int32_t exchange = 0;
    std::vector<Entry> entries;
    std::vector<kx_core_ns::ProcessInfo> processRecords;
    // Position in `entries` by (pid, server code), so a packet finds its entry in constant time.
    std::unordered_map<uint64_t, size_t> index;
  };

  // Reads "HB-Debug" and "HB-Generate" from the configuration.
  void ReadDebugFlags();
  void SetDebugFlags(bool heartbeatLog, int generate);

  // Stores the packets of a status reply (kind 1).
  void HandleStatusPackets(int kind, const kx_core_ns::Reply& reply);
  // Appends the process records of a reply carrying a SAR_ProcessInfo.
  void StoreProcessInfo(const kx_core_ns::Reply& reply);
  // Publishes every exchange's status reply (with the reply subject) and process-information
  // reply (without), on `subject` followed by the exchange number when it ends in '.'.
  int PublishProcessStatus(kx_stream_ns::QELmSession& session, const std::string& subject,
                           const kx_stream_ns::QELmSubject& replySubject,
                           const kx_core_ns::Header& header, bool generate);
  int PublishProcessStatus(StatusReplySink& sink, const std::string& subject,
                           const kx_stream_ns::QELmSubject& replySubject,
                           const kx_core_ns::Header& header, bool generate);
  // Drops ended processes and entries whose generate count ran out; empties the process records.
  int SweepAllExchanges();
  // Sets the status of the entry (exchange, pid, server code); 1 when there was one.
  int SetStatusEntryStatus(int32_t exchange, uint32_t pid, uint32_t serverCode, int32_t status);

  // A copy of the records (tests, diagnostics).
  std::vector<ExchangeRecord> Snapshot() const;
  void Clear();

 private:
  ExchangeRecord* GetExchangeRecord(int32_t exchange);
  bool ValidateStatusEntry(const kx_core_ns::StatusPKT& packet) const;
  void UpdateStatusEntry(ExchangeRecord& record, const kx_core_ns::StatusPKT& packet);
  void PublishExchangeStatus(StatusReplySink& sink, const std::string& subject,
                             const kx_stream_ns::QELmSubject& replySubject,
                             const kx_core_ns::Header& header, bool generate);
  void PublishProcessInfo(StatusReplySink& sink, const std::string& subject,
                          const kx_core_ns::Header& header);
  void SweepDeadProcesses(ExchangeRecord& record);
  void WriteHeartbeatLog(const kx_core_ns::Reply& reply) const;

  mutable kx_coreutils_ns::KXCriticalSection m_lock{3000};
  std::vector<ExchangeRecord> m_records;
  bool m_heartbeatLog = false;
  int m_generate = 0;
};

// The process's table.
StatusTable& GetStatusTable();

// The subject of an exchange: the text followed by the exchange number when it ends in '.'.
std::string ExchangeSubject(const std::string& subject, int32_t exchange);

}  // namespace kx_server_ns
