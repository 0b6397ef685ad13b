// A local price server built on the product-table module of its process, for process tests and
// the soak: it accepts load requests on the servers' local subject and serves its tables, and
// its environment gives the clock and address without a configuration store.
#pragma once

#include <cstdint>
#include <ctime>

#include "messaging/api/qelm_callback.h"
#include "products/pt_environment.h"
#include "products/pt_service.h"
#include "stream/carriers.h"
#include "stream/trn_code_values.h"
#include "transfer/transfer_environment.h"

namespace kx_products_test {

class PriceServer : public kx_stream_ns::NonSelfDeletingQELmCallback {
 public:
  void onData(kx_stream_ns::QELmSession&, const kx_stream_ns::QELmSubject&,
              kx_stream_ns::QELmSender* reply, kx_stream_ns::Streamable* object,
              const kx_stream_ns::QELmInbox&) override {
    auto* request = dynamic_cast<kx_core_ns::Reply*>(object);
    if (request && reply && request->header.trnCode == kx_stream_ns::KX_PRODTBL_LOADREQ)
      kx_core_ns::PTLoadProdTableAcc(request->header, reply->GetSubject(), 0);
  }
};

class PriceServerEnvironment : public kx_core_ns::TransferEnvironment,
                               public kx_core_ns::PTEnvironment {
 public:
  explicit PriceServerEnvironment(uint32_t address) : m_address(address) {}
  int64_t NowSeconds() override { return ::time(nullptr); }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  uint32_t LocalAddress() override { return m_address; }
  const char* EnvironmentName() override { return "UAT"; }

 private:
  uint32_t m_address;
};

}  // namespace kx_products_test
