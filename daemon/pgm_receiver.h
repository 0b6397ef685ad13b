// The receive side of the daemon's multicast: datagrams of IP protocol 113 taken from a raw
// socket joined to the group are checked (IP and PGM lengths, checksum, source network, ODATA or
// SPM only), followed per stream (global source id and ports) by sequence number, reassembled into
// message blocks of the local pool and handed to the local subscribers. Anything malformed or
// foreign is counted and dropped, never delivered. There is no repair: a message lost on the way
// is told to the local listeners of its stream's subject as a dropped-data notice, before anything
// later of that stream is delivered.
//
// A loss is seen where the sequence numbers show it:
// - a gap: a packet of a stream ahead of the one expected;
// - a stream's head: every stream starts at sequence number 0, so a stream first seen (or seen
//   again after the table forgot it, or after this daemon started) at another number lost what
//   came before, as far as this host can tell;
// - a stream's tail: a source path message (SPM) carries the stream's leading edge, the last
//   sequence number sent; a sender announces a stream's edge before it sends on another stream
//   (and a publishing process before its own next stream), so a validation sent on one stream
//   finds the loss of another stream's last messages told ahead of it.
// - a sender's restart: a daemon's streams carry its global source id, which changes from run to
//   run; a new one from a host whose other run was seen means that daemon restarted, and what it
//   held unsent went with it.
// A loss whose subject is not known (no first block of the stream arrived) is told to every local
// listener. Packets this host sent are dropped: its own subscribers are served by the local path.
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
  // Told of a loss in a stream, with the subject of the last message the stream started, or null
  // when none of the stream's messages arrived.
  using Dropped = std::function<void(const kxm::message::cSubject* subject)>;

  enum class Verdict {
    kDelivered,  // a message completed and was handed over
    kAccepted,   // a block of a message that is not complete yet
    kMalformed,  // lengths, header or frame wrong
    kBadChecksum,
    kForeign,      // a source outside the allow-list, or an inbox of another host
    kOwn,          // sent by this host
    kIgnored,      // not ODATA, or the rest of a message being skipped
    kDuplicate,    // a sequence number already seen
    kUndelivered,  // complete, but no buffer or no subscriber took it
    kAnnounced     // a source path message, checked against its stream
  };

  struct Counts {
    uint64_t received = 0, delivered = 0, malformed = 0, badChecksum = 0, foreign = 0, own = 0,
             ignored = 0, duplicates = 0, gaps = 0, undelivered = 0, announcements = 0;
  };

  // A stream that stays silent this long while a message is half reassembled loses that part,
  // and its listeners are told.
  static constexpr std::chrono::seconds kPartialTimeout{10};
  // Streams followed. At the bound the stream heard from longest ago gives way; seen again, it
  // counts as a stream first seen (a loss unless it starts over at 0), so a flood of made-up
  // streams fails the forgotten streams' next messages closed rather than hiding a loss. A stream
  // is never forgotten for its silence alone: an idle client's next change would read as lost.
  static constexpr size_t kMaxStreams = 4096;
  // Sending hosts followed, each with the global source ids seen from it (a host may send under
  // a few at once: the oldest gives way). At the bound the host heard from longest ago gives way;
  // from then on a host first seen may be one forgotten, so its first packet is told as a restart.
  static constexpr size_t kMaxSources = 4096;
  static constexpr size_t kRunsPerSource = 4;
  // The last packets of each stream kept by number and digest, so that a repeat of one is told
  // from a packet of another origin under its number. Any other packet behind a stream's
  // position (one that differs from what the stream carried under its number, one of a number
  // it never delivered, one further behind than this) shows that packets not of the stream moved
  // its position (made-up packets numbered ahead of it), or came late: the stream goes back to it
  // and tells a loss.
  static constexpr uint32_t kRecentPackets = 32;

  PgmReceiver(const MMSharedPoolPtr& pool, PgmReceiveSettings settings, Deliver deliver,
              Dropped dropped = {});
  ~PgmReceiver();
  PgmReceiver(const PgmReceiver&) = delete;
  PgmReceiver& operator=(const PgmReceiver&) = delete;

  // One datagram as a raw socket returns it: the IPv4 header, then the PGM packet.
  Verdict HandleDatagram(
      const uint8_t* datagram, size_t length,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Drops the half-built messages of streams silent for longer than kPartialTimeout, told as a
  // loss of their subject.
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
    // A loss found at this packet, told once the packet's subject is known (before its message
    // is delivered) or, failing that, to every listener before the packet is left.
    bool m_untold = false;
    uint32_t m_untoldThrough = 0;
    // The sequence numbers up to this one were told lost already (an SPM ahead of the data): the
    // same edge announced again, or a gap ending there that the next data packet shows, is not
    // told again. Meaningful while m_toldAny, which each data packet ends.
    uint32_t m_toldThrough = 0;
    bool m_toldAny = false;
    // A data packet of the stream arrived (else it is known by its announcement only).
    bool m_dataSeen = false;
    // The packets delivered last, at their number modulo kRecentPackets: checksum and data
    // length.
    struct Recent {
      uint32_t sequence = 0;
      uint32_t digest = 0;
      bool kept = false;
    };
    std::array<Recent, kRecentPackets> m_recent{};
  };

  // The stream a packet (ODATA or SPM) belongs to: global source id and both ports.
  static StreamKey KeyOf(const uint8_t* packet);
  Verdict Handle(const uint8_t* ip, size_t length, std::chrono::steady_clock::time_point now);
  Verdict HandleData(const uint8_t* packet, uint32_t tsdu,
                     std::chrono::steady_clock::time_point now);
  Verdict HandleSpm(const uint8_t* packet, std::chrono::steady_clock::time_point now);
  Verdict FirstBlock(Stream& stream, const uint8_t* packet, uint32_t tsdu, uint16_t service);
  Verdict Continuation(Stream& stream, const uint8_t* packet, uint32_t tsdu);
  Verdict Complete(Stream& stream);
  Stream& FindStream(const StreamKey& key, uint32_t sequence, bool& fresh,
                     std::chrono::steady_clock::time_point now);
  // Whether the packet's global source id is a new run of a sending host seen before.
  bool NewRun(uint32_t source, const uint8_t* gsi, std::chrono::steady_clock::time_point now);
  // Tells the stream's listeners (every listener when its subject is unknown) of a loss that
  // runs up to `through`, unless an earlier announcement told it already.
  void TellLoss(Stream& stream, uint32_t through);
  // Tells the loss held back for this packet, if any.
  void TellUntold(Stream& stream);
  void Count(Verdict verdict);

  MMSharedPoolPtr m_pool;
  PgmReceiveSettings m_settings;
  Deliver m_deliver;
  Dropped m_dropped;
  mutable std::mutex m_lock;
  std::map<StreamKey, Stream> m_streams;
  struct Source {
    std::array<std::array<uint8_t, 6>, kRunsPerSource> runs{};
    size_t count = 0;  // runs held, the newest last
    std::chrono::steady_clock::time_point lastSeen;
  };
  std::map<uint32_t, Source> m_sources;  // by IPv4 source address
  bool m_sourcesGaveWay = false;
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
