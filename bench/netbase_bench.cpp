// Costs of the network layer and of reading the client configuration, each next to a reference:
// the bare system call or a plain field read. Compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <vector>

#include "messaging/core/kxm_client_config_info.h"
#include "messaging/transport/sys/multicast_socket.h"
#include "messaging/transport/sys/net_address.h"

namespace {

using kxm::net::Address;
using kxm::net::MulticastSocket;

// Each pair does one job twice, once through the library and once by the shortest direct route,
// with inputs held equal so that the ratio shows the wrapper's cost. The send pair pushes the same
// 1400 zero bytes to loopback over a raw socket; opening it comes before the loop and is not
// timed. Where the socket cannot be opened, the benchmark reports an error and returns before its
// loop.
void BM_SendTo_MulticastSocket(benchmark::State& state) {
  MulticastSocket s;
  if (!s.Create(Address(0x7F000001, 0), 1, true, false)) {
    state.SkipWithError("raw PGM sockets need CAP_NET_RAW");
    return;
  }
  char packet[1400] = {};
  const Address to(0x7F000001, 0);
  for (auto _ : state) benchmark::DoNotOptimize(s.SendTo(packet, sizeof packet, to));
}
BENCHMARK(BM_SendTo_MulticastSocket);

void BM_SendTo_Reference_sendto(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_RAW, kxm::net::kPgmProtocol);
  if (fd < 0) {
    state.SkipWithError("raw PGM sockets need CAP_NET_RAW");
    return;
  }
  // Same length and destination as the wrapped send, so only the call path differs.
  char packet[1400] = {};
  const Address to(0x7F000001, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendto(fd, packet, sizeof packet, 0,
                                    reinterpret_cast<const sockaddr*>(&to.SockAddr()),
                                    sizeof(sockaddr_in)));
  }
  close(fd);
}
BENCHMARK(BM_SendTo_Reference_sendto);

void BM_Interfaces_getIPs(benchmark::State& state) {
  // Declared outside the loop, so its storage can be reused from call to call.
  std::vector<uint32_t> ips;
  for (auto _ : state) {
    kxm::net::getIPs(ips);
    benchmark::DoNotOptimize(ips.data());
  }
}
BENCHMARK(BM_Interfaces_getIPs);

void BM_Interfaces_Reference_getifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* head = nullptr;
    getifaddrs(&head);
    benchmark::DoNotOptimize(head);
    // getifaddrs allocates a new list on each call, so freeing it belongs to the timed cost.
    freeifaddrs(head);
  }
}
BENCHMARK(BM_Interfaces_Reference_getifaddrs);

void BM_ConfigRead_GetMTU(benchmark::State& state) {
  // Fetched once, which leaves only the getter in the loop.
  auto* info = kxm::client::cKXMClientConfigInfo::Get();
  for (auto _ : state) benchmark::DoNotOptimize(info->GetMTU());
}
BENCHMARK(BM_ConfigRead_GetMTU);

void BM_ConfigRead_Reference_PlainField(benchmark::State& state) {
  kxm::client::ClientConfigValues values;
  // The pointer itself is volatile, so it is reloaded on each pass and the field read cannot be
  // moved out of the loop.
  auto* volatile p = &values;
  for (auto _ : state) benchmark::DoNotOptimize(p->m_mtu);
}
BENCHMARK(BM_ConfigRead_Reference_PlainField);

}  // namespace

BENCHMARK_MAIN();
