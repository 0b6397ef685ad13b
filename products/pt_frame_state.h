// The product-table protocol's process-wide state and the helpers its three parts (frame,
// serving, loading) share. Everything here runs under the product-table module lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/api/qelm_advisory_callback.h"
#include "messaging/api/qelm_callback.h"
#include "messaging/api/qelm_sender.h"
#include "messaging/api/qelm_session.h"
#include "products/product_table.h"
#include "products/pt_service.h"
#include "transfer/kxftp_ex.h"

namespace kx_core_ns {

// The repeating 2 s timer that starts queued pushes.
class PTUpdateProdTableTimer : public kx_stream_ns::QELmTimerCallback {
 public:
  struct Pending {
    int32_t exchange = 0;
    std::string subject;
    int64_t deadline = 0;  // seconds since 1970
    PTUpdateObserver* observer = nullptr;
  };
  explicit PTUpdateProdTableTimer(kx_stream_ns::QELmSession& session);
  void onTimer(kx_stream_ns::QELmSession& session, kx_stream_ns::QELmTimerHandle& handle) override;
  void Add(Pending entry);
  void SetActive(bool active) { m_active = active; }
  bool Active() const { return m_active; }

 private:
  kx_coreutils_ns::KXCriticalSection m_lock{3000};
  std::vector<Pending> m_pending;
  bool m_active = true;
};

// Replaces the update timer on a messaging advisory unless it is running.
class PTUpdateAdvisoryHandler : public CoreMessaging::AdvisoryHandler {
 public:
  using CoreMessaging::AdvisoryHandler::AdvisoryHandler;
  void OnAdvisory(kx_stream_ns::QELmSession& session, int32_t code, std::string text) override;
};

struct PTFrameState {
  std::optional<kx_stream_ns::QELmSession> session;
  PTInbox* inbox = nullptr;
  kx_stream_ns::QELmSubject inboxSubject;
  std::string inboxText;
  std::vector<PTInbox*> listeners;
  PTEventCallback eventCallback = nullptr;
  intptr_t owner = 0;
  std::map<int32_t, PTCompletionCallback> completions;
  std::map<int32_t, std::unique_ptr<CKXFTP_Ex>> engines;
  PTUpdateProdTableTimer* timer = nullptr;
  std::unique_ptr<PTUpdateAdvisoryHandler> advisory;
  int32_t rejections = 0;
  // Senders by subject text, made on first use.
  std::map<std::string, std::unique_ptr<kx_stream_ns::QELmSender>> senders;
};

PTFrameState& PTFrame();

// Sends on the subject, with the module inbox as reply address when asked. Throws the
// messaging library's exceptions.
void PTSend(const kx_stream_ns::QELmSubject& to, kx_stream_ns::Streamable& message,
            bool withInboxReply);
void PTSend(const std::string& to, kx_stream_ns::Streamable& message, bool withInboxReply);
// A Reply whose header copies `header`, with the code.
Reply PTAnswer(const Header& header, int32_t code);
std::string PTDotted(int32_t networkOrderAddress);
const char* PTExchangeName(int32_t exchange);
// The error-logging forms of an operation's text ("Name: %s").
void PTLogStdException(uint32_t id, const char* operation, const std::exception& e);
void PTLogMessagingException(uint32_t id, const char* operation, const std::string& text);

int32_t _StartTransaction(int32_t state, ProductTable* table, const Header& header,
                          PTCompletionCallback callback, int32_t timerFlag);
int _RestartTimer(ProductTable* table);
int _EndTransaction(ProductTable* table, int32_t timerFlag);
void _OnRequestTimeout(int32_t code, int32_t requestId, int32_t exchange, const char* text,
                       int32_t owner);
void _RejectRequest(const Header& header, int32_t code);
// Counts a bad-state refusal on the shared counter: true while it is to be logged; logs the
// skipped-logging line and starts over past the reset count.
bool PTCountRefusal();
void _AcceptTickTable(Reply& message);
void _AcceptProducts(Reply& message);
// The engine of the exchange, made on the module's session when missing; null when detached or
// when the engine could not be started.
CKXFTP_Ex* PTEngine(int32_t exchange);

}  // namespace kx_core_ns
