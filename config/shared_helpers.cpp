// Small helpers shared across the libraries: cached decimal texts of small numbers, integer to text
// in any radix, the cached local IPv4 address, request sequence numbers, member test.
#include "config/shared_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/hooks/core_log_hook.h"
#include "core/host/host_address.h"

namespace kx_coreutils_ns {
namespace {

// 128 blocks of 256 texts cover 0..32767. Blocks are published once by compare-and-exchange
// and never replaced, so readers need no lock.
class NumberStringCache {
 public:
  // 256 * 128 = 32768 texts, exactly the range GetNumberString lets through; its bound and these
  // sizes must change together.
  static constexpr int kBlockSize = 256;
  static constexpr int kBlocks = 128;

  ~NumberStringCache() {
    for (auto& b : m_blocks) delete b.load(std::memory_order_acquire);
  }

  // Makes no range check, so `number` must lie in 0..32767. For example, 300 gives block 1, slot
  // 44; the first request in that block builds all its texts, 256..511.
  const char* Get(int number) {
    const int k = number / kBlockSize;
    const int i = number % kBlockSize;
    Block* block = m_blocks[k].load(std::memory_order_acquire);
    if (block == nullptr) {
      auto fresh = std::make_unique<Block>();
      char buffer[40];
      for (int j = 0; j < kBlockSize; ++j) {
        (*fresh)[j] = IntToText(kBlockSize * k + j, buffer, 10);
      }
      Block* expected = nullptr;
      // Release order on success lets a thread that loads the pointer see finished strings, and
      // acquire order on failure does the same for the winner's block. Once published, the block
      // belongs to the array, hence release() on the local owner.
      if (m_blocks[k].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        block = fresh.release();
      } else {
        block = expected;  // another thread published first; ours is dropped
      }
    }
    return (*block)[i].c_str();
  }

 private:
  using Block = std::array<std::string, kBlockSize>;
  std::array<std::atomic<Block*>, kBlocks> m_blocks{};
};

// constinit guarantees initialisation before any code runs, so static initialisers of other units
// can already ask for texts.
constinit NumberStringCache g_numberStrings;

constexpr std::uint32_t kLoopback = 0x7F000001;
std::atomic<LocalAddressSource> g_addressSource{&kx_core_ns::SysGetLocalIPAddress};
std::atomic<std::uint32_t> g_localAddress{0};

std::atomic<std::int32_t> g_requestSequence{1000};
std::once_flag g_requestSeeded;

}  // namespace

const char* GetNumberString(int number) {
  if (number < 0 || number > 32767) return "";
  return g_numberStrings.Get(number);
}

char* IntToText(std::int32_t value, char* buffer, int radix) {
  if (radix < 2 || radix > 36) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Widened to 64 bits before negating, because -2147483648 has no positive 32-bit counterpart.
  std::uint64_t magnitude = value < 0
                                ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(value))
                                : static_cast<std::uint64_t>(value);
  // Digits come out lowest first: -10 in radix 2 collects "0101" and is written as "-1010". Radix
  // 2 needs at most 32 digits; the sign and the terminator bring the caller's buffer to 34 bytes.
  char reversed[34];
  int n = 0;
  do {
    reversed[n++] = kDigits[magnitude % static_cast<unsigned>(radix)];
    magnitude /= static_cast<unsigned>(radix);
  } while (magnitude != 0);
  char* out = buffer;
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = reversed[--n];
  *out = '\0';
  return buffer;
}

void SetLocalAddressSource(LocalAddressSource source) {
  g_addressSource.store(source != nullptr ? source : &kx_core_ns::SysGetLocalIPAddress);
}

std::uint32_t GetLocalIPAddress(bool refresh) {
  const std::uint32_t cached = g_localAddress.load(std::memory_order_acquire);
  // 0 and loopback count as no answer yet, so calls repeat the look-up until another address is
  // found; after that only `refresh` does.
  if (!refresh && cached != 0 && cached != kLoopback) return cached;
  // If the source writes nothing this stays 0, which is cached without a warning and makes the
  // next call try again.
  std::uint32_t net = 0;
  g_addressSource.load()(net, "");
  const std::uint32_t host = ntohl(net);
  g_localAddress.store(host, std::memory_order_release);
  if (host == kLoopback) {
    kx_core_ns::CoreLog(kx_core_ns::CoreLogTarget::Default, kx_core_ns::kSevWarning, 10002556,
                        "Received the loopback address");
  }
  return host;
}

std::int32_t NextRequestSequence() {
  // The random start is added once, before any number is handed out.
  std::call_once(g_requestSeeded, [] {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_requestSequence.fetch_add(std::rand() % 1000);
  });
  // fetch_add returns the old value: with a random part of 234 the counter starts at 1234 and the
  // first caller gets 1235. The atomic addition keeps concurrent callers from sharing a number.
  return g_requestSequence.fetch_add(1) + 1;
}

bool IsKXORDMember(const char* member, const char* /*group*/, const char* /*trader*/) {
  // The comparison is case-sensitive; "KXORD" alone matches, while a shorter text or null does
  // not.
  return member != nullptr && std::strncmp(member, "KXORD", 5) == 0;
}

}  // namespace kx_coreutils_ns
