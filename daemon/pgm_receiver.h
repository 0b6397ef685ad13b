// The receive side of the daemon's multicast: datagrams of IP protocol 113 taken from a raw
// socket joined to the group are checked (IP and PGM lengths, checksum, source network, ODATA
// only), followed per stream (global source id and ports) by sequence number, reassembled into
// message blocks of the local pool and handed to the local subscribers. Anything malformed or
// foreign is counted and dropped, never delivered. A gap in a stream drops the message it cuts,
// and the local listeners of the stream's subject are told (there is no repair).
// Packets this host sent are dropped: its own subscribers are served by the local path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/transport/pool/sipc_message_ptr.h"
#include "messaging/transport/sys/subject.h"

namespace kxmd {

using kx_smq_ns::MMSharedPoolPtr;
using kx_smq_ns::sIPCMessagePtr;

struct PgmReceiveSettings {
  uint32_t m_ownAddress = 0;    // this host's interface, host byte order (its packets are dropped)
  uint32_t m_group = 0;         // the group, host byte order; packets sent elsewhere are dropped
  uint8_t m_ownGsi[6] = {};     // the global source id of this daemon's streams
  uint32_t m_inboxAddress = 0;  // inbox addresses of this host, network order, as in subjects
  // Source networks (address, mask; host byte order); empty accepts any source.
  std::vector<std::pair<uint32_t, uint32_t>> m_allow;
};

class PgmReceiver {
 public:
  // Hands a complete message to the local subscribers; the pointer is consumed either way.
  // False when nobody took it.
  using Deliver = std::function<bool(sIPCMessagePtr& message)>;
  // Told of a gap in a stream, with the subject of the last message the stream started.
  using Dropped = std::function<void(const kxm::message::cSubject& subject)>;

  enum class Verdict {
    kDelivered,  // a message completed and was handed over
    kAccepted,   // a block of a message that is not complete yet
    kMalformed,  // lengths, header or frame wrong
    kBadChecksum,
    kForeign,     // a source outside the allow-list, or an inbox of another host
    kOwn,         // sent by this host
    kIgnored,     // not ODATA, or the rest of a message being skipped
    kDuplicate,   // a sequence number already seen
    kUndelivered  // complete, but no buffer or no subscriber took it
  };

  struct Counts {
    uint64_t received = 0, delivered = 0, malformed = 0, badChecksum = 0, foreign = 0, own = 0,
             ignored = 0, duplicates = 0, gaps = 0, undelivered = 0;
  };

  // A stream that stays silent this long while a message is half reassembled loses that part.
  static constexpr std::chrono::seconds kPartialTimeout{10};
  static constexpr size_t kMaxStreams = 4096;

  PgmReceiver(const MMSharedPoolPtr& pool, PgmReceiveSettings settings, Deliver deliver,
              Dropped dropped = {});
  ~PgmReceiver();
  PgmReceiver(const PgmReceiver&) = delete;
  PgmReceiver& operator=(const PgmReceiver&) = delete;

  // One datagram as a raw socket returns it: the IPv4 header, then the PGM packet.
  Verdict HandleDatagram(
      const uint8_t* datagram, size_t length,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Drops the half-built messages of streams silent for longer than kPartialTimeout.
  void Expire(std::chrono::steady_clock::time_point now);

  Counts GetCounts() const;
  size_t StreamCount() const;

 private:
  using StreamKey = std::array<uint8_t, 10>;  // global source id and both ports
  struct Stream {
    uint32_t m_next = 0;       // the sequence number expected next
    sIPCMessagePtr m_partial;  // the first block of a message being reassembled
    uint32_t m_remaining = 0;  // data bytes still to come for it (or to skip)
    bool m_skipping = false;   // the rest of the current message is dropped
    std::chrono::steady_clock::time_point m_lastSeen;
    // The subject of the last message started: a stream carries one publisher's subject, so a
    // gap loses a message of it. Unknown until a first block was seen.
    kxm::message::cSubject m_subject;
    bool m_knowsSubject = false;
  };

  Verdict Handle(const uint8_t* ip, size_t length, std::chrono::steady_clock::time_point now);
  Verdict FirstBlock(Stream& stream, const uint8_t* packet, uint32_t tsdu, uint16_t service);
  Verdict Continuation(Stream& stream, const uint8_t* packet, uint32_t tsdu);
  Verdict Complete(Stream& stream);
  Stream& FindStream(const StreamKey& key, uint32_t sequence, bool& fresh,
                     std::chrono::steady_clock::time_point now);
  void Count(Verdict verdict);

  MMSharedPoolPtr m_pool;
  PgmReceiveSettings m_settings;
  Deliver m_deliver;
  Dropped m_dropped;
  mutable std::mutex m_lock;
  std::map<StreamKey, Stream> m_streams;
  Counts m_counts;
};

// The raw socket of protocol 113 joined to the group on the interface, read on a thread of its
// own that hands every datagram to a PgmReceiver.
class PgmReceiveSocket {
 public:
  PgmReceiveSocket() = default;
  ~PgmReceiveSocket() { Stop(); }
  PgmReceiveSocket(const PgmReceiveSocket&) = delete;
  PgmReceiveSocket& operator=(const PgmReceiveSocket&) = delete;

  // Opens and joins (addresses in host byte order); false with a reason.
  bool Open(uint32_t group, uint32_t interfaceAddress, std::string& error);
  void Start(PgmReceiver& receiver);
  void Stop();

 private:
  void Run(PgmReceiver& receiver);

  int m_fd = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

}  // namespace kxmd
