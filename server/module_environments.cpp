/*
 * Puts the server's clock under the modules and gives the transfer queue its handlers. Each
 * wrapper holds the environment that was in place before it, forwards directory, setting and
 * address questions there, and answers time questions from GetServerClock().
 * InstallModuleEnvironments swaps the wrappers in, maps the transaction codes of held-back
 * requests to the functions that serve them, and sets the check that decides which addresses may
 * get risk files. From then on the modules reach this code through those interfaces and callbacks.
 */
#include "server/module_environments.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logins/login_environment.h"
#include "products/currency_table_environment.h"
#include "products/pt_service.h"
#include "server/peer_table.h"
#include "server/risk_file_transfer.h"
#include "server/server_clock.h"
#include "stream/trn_code_values.h"
#include "transfer/config_exchange.h"
#include "transfer/data_stream.h"
#include "transfer/queued_transfer_request.h"
#include "transfer/transfer_environment.h"

namespace kx_server_ns {
namespace {

using kx_core_ns::CurrencyTableEnvironment;
using kx_core_ns::LoginEnvironment;

// Each environment keeps the module's own answers (directories, settings, addresses) and takes
// only the time from the server clock.
class ServerLoginEnvironment : public LoginEnvironment {
 public:
  // The wrapped environment is held by reference and not owned, so it must outlive this object,
  // which is itself never deleted.
  explicit ServerLoginEnvironment(LoginEnvironment& base) : m_base(base) {}
  std::shared_ptr<kx_stream_ns::QELmSession> CreateSession() override {
    return m_base.CreateSession();
  }
  std::string GetDatfileDir() override { return m_base.GetDatfileDir(); }
  std::string GetConfigDir() override { return m_base.GetConfigDir(); }
  uint32_t GetLocalAddress() override { return m_base.GetLocalAddress(); }
  bool GetSetting(const char* name, std::string& value) override {
    return m_base.GetSetting(name, value);
  }
  // Durations go through the same clock as NowMs, so that a wait and the times it is compared with
  // stay on one scale when a test speeds the clock up.
  uint32_t RealMs(uint32_t ms) override { return GetServerClock().RealMs(ms); }
  int64_t NowMs() override { return GetServerClock().NowMs(); }

 private:
  LoginEnvironment& m_base;
};

class ServerCurrencyEnvironment : public CurrencyTableEnvironment {
 public:
  explicit ServerCurrencyEnvironment(CurrencyTableEnvironment& base) : m_base(base) {}
  std::string GetDatfileDir() override { return m_base.GetDatfileDir(); }
  std::string GetLogfileDir() override { return m_base.GetLogfileDir(); }
  std::string GetEnvironmentName() override { return m_base.GetEnvironmentName(); }
  std::string GetModuleName() override { return m_base.GetModuleName(); }
  uint32_t GetLocalAddress() override { return m_base.GetLocalAddress(); }
  int64_t NowMs() override { return GetServerClock().NowMs(); }

 private:
  CurrencyTableEnvironment& m_base;
};

class ServerConfigExchangeEnvironment : public kx_core_ns::ConfigExchangeEnvironment {
 public:
  explicit ServerConfigExchangeEnvironment(kx_core_ns::ConfigExchangeEnvironment& base)
      : m_base(base) {}
  // This interface asks for whole seconds, unlike the login and currency ones, which ask for
  // milliseconds.
  int64_t NowSeconds() override { return GetServerClock().NowSeconds(); }
  uint32_t LocalAddress() override { return m_base.LocalAddress(); }

 private:
  kx_core_ns::ConfigExchangeEnvironment& m_base;
};

// Has no base to forward to: both questions are about time, so the server clock answers them
// alone.
class ServerDataStreamClock : public kx_datastream_ns::DataStreamClock {
 public:
  int64_t NowSeconds() override { return GetServerClock().NowSeconds(); }
  uint32_t RealMs(uint32_t ms) override { return GetServerClock().RealMs(ms); }
};

class ServerTransferEnvironment : public kx_core_ns::TransferEnvironment {
 public:
  explicit ServerTransferEnvironment(kx_core_ns::TransferEnvironment& base) : m_base(base) {}
  int64_t NowSeconds() override { return GetServerClock().NowSeconds(); }
  uint32_t TimerMs(uint32_t ms) override { return GetServerClock().RealMs(ms); }
  uint32_t LocalAddress() override { return m_base.LocalAddress(); }

 private:
  kx_core_ns::TransferEnvironment& m_base;
};

// Adapts the queue's callback form to the handler: the queue passes the reply subject as an
// object, the configuration exchange takes it as text.
void ServeConfigFileRequest(const kx_core_ns::Header& header,
                            const kx_stream_ns::QELmSubject& replySubject) {
  kx_core_ns::ECHandleConfigFileRequest(header, replySubject.ToString());
}

void ServeConfigFileUpdate(const kx_core_ns::Header& header,
                           const kx_stream_ns::QELmSubject& replySubject) {
  kx_core_ns::ECHandleConfigFileUpdate(header, replySubject.ToString());
}

}  // namespace

// A second thread arriving during the first call waits in call_once until everything is installed.
// Running the body twice would wrap the wrappers in another layer.
void InstallModuleEnvironments() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: module threads may still read them while the process exits.
    kx_core_ns::SetLoginEnvironment(new ServerLoginEnvironment(kx_core_ns::GetLoginEnvironment()));
    // The getter runs before the setter, so the base is the environment being replaced. Installing
    // first and asking afterwards would make the wrapper forward to itself without end.
    kx_core_ns::SetCurrencyTableEnvironment(
        new ServerCurrencyEnvironment(kx_core_ns::GetCurrencyTableEnvironment()));
    kx_core_ns::SetConfigExchangeEnvironment(
        new ServerConfigExchangeEnvironment(kx_core_ns::GetConfigExchangeEnvironment()));
    kx_datastream_ns::SetDataStreamClock(new ServerDataStreamClock());
    kx_core_ns::SetTransferEnvironment(
        new ServerTransferEnvironment(kx_core_ns::GetTransferEnvironment()));
    // Configuration-file requests wait in the transfer queue while the engine is busy.
    kx_core_ns::FTPSetQueuedRequestOperation(kx_stream_ns::KX_LOAD_EXCHCFG, ServeConfigFileRequest);
    kx_core_ns::FTPSetQueuedRequestOperation(kx_stream_ns::KX_UPDATE_EXCHCFG,
                                             ServeConfigFileUpdate);
    // The peers' product-table load requests wait in the transfer queue as well.
    for (const int32_t code :
         {kx_stream_ns::KX_PRODTBL_LOADREQ, kx_stream_ns::KX_PRODTBL_LOADREQ_FTP,
          kx_stream_ns::KX_PRODTBL_LOADREQ_FTP_BINARY})
      kx_core_ns::FTPSetQueuedRequestOperation(code, kx_core_ns::PTServeQueuedLoadRequest);
    // Risk files go to peers this server has heard from, and on the allow-list when one is set.
    // Asked on the receive loop, which owns the peer table.
    SetRiskFilePeerCheck([](uint32_t address) {
      // Find does not add a record, so asking cannot make an address known. It does not test
      // whether the peer is live either: a peer that timed out still passes until its record is
      // dropped from the table. With an empty allow-list IsAllowedPeer accepts every address.
      return GetPeerTable().Find(address) != nullptr && IsAllowedPeer(address);
    });
  });
}

}  // namespace kx_server_ns
