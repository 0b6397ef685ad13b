// Arbitrary datagrams to kxmd's multicast receive path: the IP and PGM checks, sequence tracking
// and reassembly into blocks of a real pool. Whatever arrives, nothing may crash, a delivered
// message must read back whole, and every block taken must go back to the pool.
//
// The input is a run of records: a flags byte, a 16-bit little-endian length, then that many
// bytes. Flag 1: the bytes are a PGM packet, to be wrapped in an IPv4 header of protocol 113 (from
// this host's address with flag 4, else from a peer); flag 2 then also sets its TSDU length and
// checksum right (an SPM's length 0), so that the fuzzer reaches the frame, the reassembly and the
// announcements. Without flag 1 the bytes are the whole datagram.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log/logger.h"
#include "daemon/pgm_receiver.h"
#include "messaging/transport/pool/message_block.h"
#include "messaging/transport/pool/message_block_stream.h"
#include "messaging/transport/pool/pool_lists.h"
#include "messaging/transport/pool/pool_owner.h"
#include "messaging/transport/publish/pgm_packet.h"

namespace {

constexpr uint32_t kOwn = 0x0A000001, kPeer = 0x0A000002;

struct Pool {
  std::unique_ptr<kx_smq_ns::SMQPoolOwner> owner;
  kx_smq_ns::MMSharedPoolPtr pool;
  Pool() {
    kx_log::GetMainLog().SetSeverityThreshold(-2);  // nobody reads the lines
    const std::string name = "kxfuzz_pgm_" + std::to_string(::getpid());
    kx_smq_ns::SMQStatus status;
    owner = kx_smq_ns::SMQPoolOwner::Create(name, kx_smq_ns::BankParams{8, 64, 48, 2048, true, 1},
                                            status);
    if (!owner) std::abort();
    pool = kx_smq_ns::MMSharedPool::OpenPool(name, false).pool;
    if (!pool) std::abort();
  }
  uint32_t Free() const { return kx_smq_ns::lists::Count(pool->Bank0().FreeBufferList()); }
};

std::vector<uint8_t> Wrap(const uint8_t* bytes, size_t n, uint8_t flags) {
  std::vector<uint8_t> d(20 + n);
  d[0] = 0x45;
  const uint16_t total = htons(static_cast<uint16_t>(d.size()));
  std::memcpy(&d[2], &total, 2);
  d[9] = 113;
  const uint32_t from = htonl(flags & 4 ? kOwn : kPeer);
  std::memcpy(&d[12], &from, 4);
  if (n) std::memcpy(&d[20], bytes, n);
  if ((flags & 2) && n >= kxm::pgm::kODataHeaderSize) {
    uint8_t* packet = &d[20];
    const uint8_t type = packet[kxm::pgm::odata::kType];
    // An SPM carries no TSDU; ODATA carries the rest of the packet.
    const uint16_t tsdu = htons(
        static_cast<uint16_t>(type == kxm::pgm::kPgmTypeSpm ? 0 : n - kxm::pgm::kODataHeaderSize));
    std::memcpy(packet + kxm::pgm::odata::kTsduLength, &tsdu, 2);
    if (type == kxm::pgm::kPgmTypeOData || (type == kxm::pgm::kPgmTypeSpm && n == 36)) {
      const uint16_t sum = kxm::pgm::PGMChecksum(packet);
      std::memcpy(packet + kxm::pgm::odata::kChecksum, &sum, 2);
    }
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pool owned;  // lives for the whole run; its shared memory is removed at exit
  Pool* pool = &owned;
  const uint32_t freeAtStart = pool->Free();
  {
    kxmd::PgmReceiveSettings settings;
    settings.m_ownAddress = kOwn;
    settings.m_inboxAddress = htonl(kOwn);
    kxmd::PgmReceiver receiver(
        pool->pool, settings,
        [](kx_smq_ns::sIPCMessagePtr& message) {
          const kxm::message::MessageHeader header = kxm::message::MessageHeader::Of(message);
          if (!header.Consistent()) std::abort();
          kxm::message::cStreamingDataBufferReader reader(message);
          const size_t expected = header.DataLength();
          std::vector<uint8_t> bytes(expected + 1);
          if (reader.Read(bytes.data(), bytes.size()) != expected) std::abort();
          message.Release();
          return true;
        },
        [](const kxm::message::cSubject* subject) {
          // A loss names the subject of a message its stream started (a terminated name or an
          // inbox address), or none when no message of the stream arrived.
          using kxm::message::cSubject;
          if (subject != nullptr && subject->GetKind() != cSubject::kInboxAddress &&
              std::memchr(subject->Name(), 0, cSubject::kNameSize) == nullptr)
            std::abort();
        });
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t flags = data[at];
      const size_t n = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
      const uint8_t* bytes = data + at + 3;
      at += 3 + n;
      if (flags & 1) {
        if (n > 65535 - 20) continue;
        const std::vector<uint8_t> datagram = Wrap(bytes, n, flags);
        (void)receiver.HandleDatagram(datagram.data(), datagram.size());
      } else {
        (void)receiver.HandleDatagram(bytes, n);
      }
    }
  }
  // The receiver is gone: whatever it held half-built went back.
  if (pool->Free() != freeAtStart) std::abort();
  return 0;
}
