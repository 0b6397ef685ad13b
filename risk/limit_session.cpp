// Senders of the limit transactions over the messaging session.
#include "risk/limit_session.h"

#include "config/shared_helpers.h"

namespace kx_deprecated_core_ns {
namespace {

// Adapts the messaging session to the LimitSession interface: QELmLimitSession makes a messaging
// sender and wraps it, and the caller owns the result.
class QELmLimitSender : public LimitSender {
 public:
  explicit QELmLimitSender(kx_stream_ns::QELmSender sender) : m_sender(std::move(sender)) {}
  void Send(kx_stream_ns::Streamable& message) override { m_sender.Send(message); }

 private:
  kx_stream_ns::QELmSender m_sender;
};

}  // namespace

std::unique_ptr<LimitSender> QELmLimitSession::CreateSender(const std::string& subject) {
  return std::make_unique<QELmLimitSender>(m_session.CreateSender(subject));
}

std::string TLExpandSubject(const std::string& subject) {
  // The test for an empty text comes first because back() on an empty string is undefined.
  if (!subject.empty() && subject.back() == '.')
    return subject + kx_coreutils_ns::GetNumberString(0);
  return subject;
}

}  // namespace kx_deprecated_core_ns
