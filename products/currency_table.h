// CCurrencyTable: the conversion rates between the site's currencies, a square matrix keyed by
// currency name with one primary currency and an update count. One table per process, stored in
// "CurrencyTbl.dat" of the data directory, sent to and received from peers as a message of its
// own; every write and read of it puts the matrix in the "currency_audit" log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "messaging/api/qelm_session.h"
#include "stream/core_class.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// A currency by the system's own code (not the ISO number).
struct Currency {
  int32_t code = 0;
  // The ISO name of the code; empty for an unknown code.
  std::string GetName() const;
};

class CCurrencyTable : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 289;
  // Attachments carrying the writer's module name and address.
  static constexpr int16_t kSenderNameKey = 1;
  static constexpr int16_t kSenderAddressKey = 2;
  // Rates are held as the rate times this.
  static constexpr int32_t kRateScale = 10000;
  // Requests to peers are spaced at least this far apart.
  static constexpr int64_t kRequestIntervalMs = 30000;

  // A row: the rate from the row's currency into every currency of the table, times 10000.
  using Row = std::map<std::string, int32_t>;

  // Count 1, no primary, no rows. Starts the currency audit log unless it runs.
  CCurrencyTable();
  CCurrencyTable(const CCurrencyTable& other);
  // Copies everything, the sender's name and address included.
  CCurrencyTable& operator=(const CCurrencyTable& other);
  ~CCurrencyTable() override = default;

  KX_CLASS_IDENTITY(kClassCode, "CCurrencyTable")
  // Writing stamps the table with this process's module name and address; reading takes the
  // sender's from the attachments. Either direction writes an audit entry.
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  // False when the currency exists; otherwise a new row and column, rate 0 except its own 10000.
  bool AddCurrency(const std::string& name);
  void SetPrimary(const std::string& name);
  // Stores floor(rate * 10000); false when the row or its entry is missing.
  bool SetRate(const std::string& from, const std::string& to, double rate);
  // False (rate 0) when the row or its entry is missing.
  bool GetRate(const std::string& from, const std::string& to, double& rate) const;
  // Appends the currency names in table order.
  void ListCurrencies(std::vector<std::string>& names) const;

  // Writes "CurrencyTbl.dat"; false without a data directory or when the file cannot be written.
  bool Save();
  // Reads "CurrencyTbl.dat", else converts the older "KXCurrencyTbl.dat", else builds the
  // defaults (20 currencies, primary "USD") and saves them. False without a data directory (the
  // defaults are then in memory only) or when the file did not decode (it is moved aside to
  // "CurrencyTbl.dat.bad" and the defaults are used in memory).
  bool Load();
  // Sends KX_CURRTBL_REQUEST to the peer subject with the reply inbox, unless a request left
  // within the last 30 s.
  void RequestTable(kx_stream_ns::QELmSession& session, const char* peerSubject,
                    const kx_stream_ns::QELmSubject& replyInbox);
  // Takes a table received from a peer when its count is higher than this one's, and saves it;
  // false (nothing changed) otherwise.
  bool ApplyReceived(const CCurrencyTable& received);

  int32_t m_iUpdCnt = 1;
  std::string m_sPrimary;
  std::map<std::string, Row> m_mapRows;
  // The module name and address of the process that last wrote or sent the table.
  std::string m_sSenderName;
  uint32_t m_iSenderAddress = 0;  // network byte order

 private:
  void CreateDefaults(bool save);
  bool ConvertOlderFile();
  void StreamRows(ObjectStream& s, int insert);
  void AuditSending() const;
  void AuditReceiving();
};

// The process's table. The first call makes `table` the instance, or a new table when none is
// given; later calls return the instance and drop their argument. The instance lives until
// `ReleaseCurrencyTable`: an exit from another thread leaves it in place, since the receive loop
// may still be using it.
CCurrencyTable& GetCurrencyTable(std::unique_ptr<CCurrencyTable> table = nullptr);
// Destroys the process's table, once its receive loop has returned and nothing else can reach
// it; a later `GetCurrencyTable` makes a new one.
void ReleaseCurrencyTable();
// The "currency_audit" log (started by the first table made).
kx_log::Logger& GetCurrencyAuditLog();

}  // namespace kx_core_ns
