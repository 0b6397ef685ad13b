// The client publisher: path choice, message framing and publishing on the chosen paths.
#include "messaging/client/publisher.h"

#include <arpa/inet.h>

#include <cstring>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/pool/kxm_frame_header.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/publish/pgm_client_settings.h"
#include "messaging/transport/sys/kxm_log_msg.h"
#include "messaging/transport/sys/net_address.h"

namespace kxm::client {

using kx_smq_ns::sIPCMessagePtr;
using kxm::message::MessageHeader;
namespace msghdr = kxm::message::msghdr;

namespace {

constexpr uint32_t kPublisherStatistics = 3;

bool StartsWith(const char* text, const char* prefix) {
  // A text shorter than the prefix does not match, because strncmp stops at its terminating null.
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string Printable(const cSubject& subject) {
  char text[256];
  return subject.AsString(text, sizeof text);
}

// A named subject whose name is empty, an inbox without its second word, or no kind at all.
bool EmptySubject(const cSubject& subject) {
  switch (subject.GetKind()) {
    case cSubject::kNamed:
    case cSubject::kNamedInbox:
      return subject.Name()[0] == 0;
    case cSubject::kInboxAddress:
      return subject.InboxIdWord() == 0;
    default:
      return true;
  }
}

// A path's result other than 3 (which each path logs at its own limited call site): a dropped
// or refused message is released, and a positive result counts towards the overall one.
void HandlePathResult(int result, sIPCMessagePtr& message, int& overall, const char* path,
                      uint32_t unexpectedId) {
  switch (result) {
    case cPublisher::kDropped:
      message.Release();
      return;
    case cPublisher::kDone:
      return;
    default:
      KXM_LOG(0, unexpectedId,
              "cPublisher::PublishData: %s publish unexpected failure %d. Dropping data!", path,
              result);
      break;
  }
  message.Release();
  // The overall result only rises: kQueueFull (2) lifts a 0 to 2 but leaves an earlier 3 alone,
  // and an unexpected negative result is logged without changing it.
  if (result > overall) overall = result;
}

}  // namespace

cPublisher::cPublisher() { m_subject.SetOption(1); }

cPublisher::~cPublisher() { DestroyPaths(); }

// PublishData follows these pointers under a shared hold of the gate, so while senders are active
// this may run only under the exclusive hold, as in Reinitialize.
void cPublisher::DestroyPaths() {
  m_local.reset();
  m_pgm.reset();
  m_proxy.reset();
}

// Checks the subject, stores it, picks candidate paths from its kind and name, then builds those
// the configuration allows. Wild-carded and empty subjects are refused before any member changes,
// so such a call leaves the earlier state as it was.
bool cPublisher::InitializePublisher(const cSubject& subject, bool unrecoverable, int32_t channel) {
  if (subject.Wildcard()) {
    KXM_LOG(0, 10118520,
            "cPublisher::InitializePublisher can't create publisher on a wild-carded subject: %s",
            Printable(subject).c_str());
    return false;
  }
  if (EmptySubject(subject)) {
    const int kind = subject.GetKind();
    KXM_LOG(0, 10118521,
            "cPublisher::InitializePublisher can't create publisher on an empty subject: %s, "
            "type %d",
            Printable(subject).c_str(), kind == 1 || kind == 2 || kind == 4 ? kind : 0);
    return false;
  }
  // Stored before the frame template is built, because WriteFrame reads the subject and the
  // unrecoverable mark from these members.
  m_subject = subject;
  m_unrecoverable = unrecoverable;
  m_channel = channel;
  // Built before the publisher is shared and never again: senders read it without the lock.
  if (!Initialized())
    (void)m_frame.Build(
        [this](MessageHeader header) { return WriteFrame(header, nullptr, nullptr); });

  bool local = false, pgm = false, proxy = false;
  if (subject.GetKind() == cSubject::kInboxAddress) {
    char dotted[INET_ADDRSTRLEN] = "";
    const uint32_t address = subject.AddressWord();
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    // An inbox lives on one machine, so its messages go either to the local path alone or, for an
    // address elsewhere, to PGM and proxy without the local path.
    local = kxm::net::IsLocalAddress(dotted);
    pgm = proxy = !local;
  } else if (subject.GetKind() == cSubject::kNamed || subject.GetKind() == cSubject::kNamedInbox) {
    const char* name = subject.Name();
    // The order of these tests matters: the LISTEN.START name also begins with "_KXM." and would
    // gain a local path if the shorter prefix were tested first. A plain name such as "A.B"
    // matches none of them and becomes a candidate for all three paths.
    if (StartsWith(name, "_LOCAL.")) {
      local = true;
    } else if (StartsWith(name, "_KXM.INFO.SYSTEM.LISTEN.START")) {
      pgm = true;
    } else if (StartsWith(name, "_KXM.")) {
      local = pgm = true;
    } else {
      local = pgm = proxy = true;
      m_inboxBroadcast = StartsWith(subject.InboxText(), "_IB.");
    }
  } else {
    return false;
  }

  m_stats = std::make_unique<kxm::stats::cStatsByServiceContainer>(kPublisherStatistics);
  (void)m_stats->Attach(subject.Service());

  if (local) {
    m_local = std::make_unique<kxm::subscription::cLocalPublisher>(true);
    if (!m_local->Initialize(subject)) {
      m_local.reset();
      return false;
    }
  }
  const cKXMClientConfigInfo* config = cKXMClientConfigInfo::Get();
  // A candidate path that the configuration rules out is left null, and that is no failure. "A.B"
  // on a local service that is not a proxy service ends up with the local path alone, and
  // PublishData then pushes the original message without a duplicate.
  if (pgm && !config->IsLocalService(subject.Service())) {
    const bool managerOnly = config->IsDirectSendDisabled() != 0;
    m_pgm = std::make_unique<kxm::pgm::cPGMPublisher>(channel, unrecoverable, managerOnly);
    KXM_TRACE(2, 10118522, "Created %s, %schannel %d PGMPublisher %s",
              unrecoverable ? "an unrecoverable" : "a recoverable",
              managerOnly ? "daemon offloaded, " : "", channel, Printable(subject).c_str());
    if (!m_pgm->ResolvePGMStream(subject)) {
      m_pgm.reset();
      return false;
    }
  }
  if (proxy && config->IsProxyService(subject.Service()))
    m_proxy = std::make_unique<kxm::proxy::cProxyPublisher>();
  // Set last, with release order, so that a thread that sees Initialized() return true also sees
  // the paths and the frame written above.
  m_initialized.store(true, std::memory_order_release);
  return true;
}

// Takes the gate itself and waits for all senders to leave, so a thread that still has a shared
// hold must not call it: it would wait for itself. The frame template is kept, since the publisher
// already counts as initialised.
bool cPublisher::Reinitialize() {
  cPathGate::ExclusiveHolder hold(m_gate);
  DestroyPaths();
  m_stats.reset();  // its blocks belong to the pool being left
  // A copy, because InitializePublisher assigns to m_subject and would otherwise be handed a
  // reference to the very member it overwrites.
  const cSubject subject = m_subject;
  return InitializePublisher(subject, m_unrecoverable, m_channel);
}

bool cPublisher::InitializeMessage(sIPCMessagePtr& message, const cSubject* reply,
                                   kxm::util::cTimingCollector* collector) {
  if (!Initialized()) {
    KXM_LOG_LIMITED(15, 0, 10118523, "cPublisher::InitializeMessage: Publisher is not initialized");
    return false;
  }
  const MessageHeader header = MessageHeader::Of(message);
  if (!header) return false;
  return WriteFrame(header, reply, collector);
}

bool cPublisher::InitializeStampedMessage(sIPCMessagePtr& message, const cSubject* reply,
                                          kxm::util::cTimingCollector* collector) {
  const bool timing = collector && collector->List().Count() > 0;
  // A collector with an empty list counts as no timing. When the template cannot be applied, or
  // the publisher is not initialised, the full path below writes the frame or logs the refusal.
  if (!reply && !timing && Initialized() && m_frame.Apply(MessageHeader::Of(message))) return true;
  return InitializeMessage(message, reply, collector);
}

// Also called by InitializePublisher to build the template, before m_initialized is set, so the
// check for an initialised publisher belongs in InitializeMessage and not here.
bool cPublisher::WriteFrame(MessageHeader header, const cSubject* reply,
                            kxm::util::cTimingCollector* collector) {
  kxm::message::PrepareFirstBlock(header);
  if (reply && EmptySubject(*reply)) {
    KXM_LOG(0, 10118524, "cPublisher::InitializeMessage: reply subject is specified but empty");
    return false;
  }
  kxm::message::KXMFrameHeader frame;
  frame.Init(header);
  if (frame.GetState() != kxm::message::KXMFrameHeader::kNewFrame) return false;
  if (!frame.WriteSubject(m_subject)) return false;
  if (reply && !frame.WriteReplySubject(*reply)) return false;
  if (m_unrecoverable && !frame.SetOptionFlag()) return false;
  if (collector && collector->List().Count() > 0 &&
      !frame.AddTimingOption(collector->List(),
                             cKXMClientConfigInfo::Get()->GetMaxAdditionalTimestamps()))
    return false;
  if (!frame.SetLength(0)) return false;
  // The block now counts as used up to where the data will start: the frame is included and the
  // data is still empty.
  header.Set(msghdr::kUsedLength, header.DataOffset());
  return true;
}

// Tries local, proxy and PGM in that order under one shared hold. The first two get a duplicate
// handle when a later path exists, so with all three built two duplicates are made and PGM gets
// the original. Results of 0 from local, 3 from proxy and 2 from PGM return 3.
int cPublisher::PublishData(sIPCMessagePtr& message, int pgmSendOption, int blocking) {
  if (!Initialized()) {
    KXM_LOG_LIMITED(15, 0, 10118525, "cPublisher::PublishData: Publisher is not initialized");
    message.Release();
    return kFailed;
  }
  const MessageHeader header = MessageHeader::Of(message);
  // Each test relies on the one before it: the offsets are read only once the header is known to
  // exist.
  const char* missing = !header                                   ? "can't get PGM header"
                        : header.PayloadOffset() == 0             ? "can't get PGM header"
                        : header.DataOffset() == 0                ? "can't get KXM payload"
                        : header.Get(msghdr::kSubjectOffset) == 0 ? "can't get subject"
                                                                  : nullptr;
  if (missing) {
    const uint32_t id = !header || header.PayloadOffset() == 0 ? 10118526
                        : header.DataOffset() == 0             ? 10118527
                                                               : 10118528;
    KXM_LOG(0, id, "cPublisher::PublishData %s", missing);
    message.Release();
    return kFailed;
  }
  const uint32_t length = header.DataLength();
  // Exactly 32768 bytes still pass; 32769 are refused with kTooLarge.
  if (length > kxm::message::kMaxMessageData) {
    KXM_LOG(0, 10118537,
            "cPublisher::PublishData Failed to publish, message size(%d) greater than 32K.",
            static_cast<int>(length));
    message.Release();
    return kTooLarge;
  }

  // Held until return, so the paths cannot be torn down in the middle of a message. A publish that
  // blocks therefore also delays a rebuild.
  cPathGate::SharedHolder hold(m_gate);
  int overall = kDone;
  if (m_local) {
    if (m_proxy || m_pgm) {
      sIPCMessagePtr copy;
      // Done before any path has seen the message, so a failure here means that nobody received
      // it.
      if (!message.Duplicate(copy)) {
        KXM_LOG(0, 10118529,
                "cPublisher::PublishData can't duplicate message for local publishing");
        message.Release();
        return kFailed;
      }
      PublishLocal(copy, header, overall);
    } else {
      PublishLocal(message, header, overall);
    }
  }
  // Read after the local push, so the very message that sets the flag already skips the proxy and
  // PGM paths.
  if (m_proxy && !LocalSuffices() && kxm::pgm::IsDaemonConnected()) {
    sIPCMessagePtr copy;
    sIPCMessagePtr* proxy = &message;
    if (m_pgm) {
      // Unlike the duplicate for the local path, this one can fail after local subscribers were
      // served, so kFailed does not mean that nobody got the message.
      if (!message.Duplicate(copy)) {
        KXM_LOG(0, 10118532,
                "cPublisher::PublishData can't duplicate message for publishing on proxy");
        message.Release();
        return kFailed;
      }
      proxy = &copy;
    }
    const int result = m_proxy->PublishData(*proxy, blocking);
    if (result == kFailed) {
      KXM_LOG_LIMITED(15, 0, 10118533, "cPublisher::PublishData: proxy publish failed");
      proxy->Release();
      if (result > overall) overall = result;
    } else {
      HandlePathResult(result, *proxy, overall, "proxy", 10118534);
    }
  }
  if (m_pgm && !LocalSuffices()) {
    const int result = m_pgm->Publish(message, pgmSendOption, blocking);
    if (result == kFailed) {
      KXM_LOG_LIMITED(15, -1, 0, "cPublisher::PublishData: PGM publish failed");
      message.Release();
      if (result > overall) overall = result;
    } else {
      HandlePathResult(result, message, overall, "PGM", 10118536);
    }
  }
  message.Release();  // nothing left when a path took it
  return overall;
}

void cPublisher::PublishLocal(sIPCMessagePtr& message, MessageHeader header, int& overall) {
  // Counted before the push, so a message that the local path then drops or refuses is included.
  if (m_stats) (void)m_stats->Count(m_stats->OwnBlock(), kxm::message::MessageDataSize(header));
  const int result = m_local->PublishData(message);
  // For an inbox broadcast, a direct local path with at least one subscriber makes the other paths
  // unnecessary. The flag is never cleared, and testing it first spares later messages the
  // subscriber lookup.
  if (m_inboxBroadcast && !LocalSuffices() && m_local->IsDirect() &&
      m_local->GetSubscriberCount() != 0)
    m_localSuffices.store(true, std::memory_order_release);
  if (result == kFailed) {
    KXM_LOG_LIMITED(15, 0, 10118530, "cPublisher::PublishData: local publish failed");
    message.Release();
    // A plain assignment is enough: local is the first path, and 3 is the highest result a path
    // has.
    overall = kFailed;
  } else {
    HandlePathResult(result, message, overall, "local", 10118531);
  }
}

}  // namespace kxm::client
