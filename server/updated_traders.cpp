/*
 * Packs trader names, each followed by a semicolon, into texts of limited size and sends each text
 * as one reply. The loop and the send lambda share the text buffer: the lambda empties it after
 * sending, and the loop refills it. Without a session the function returns before anything is
 * sent.
 */
#include "server/updated_traders.h"
#include "stream/trn_code_values.h"

#include <algorithm>
#include <cstring>

#include "messaging/api/qelm_sender.h"
#include "server/handler_support.h"
#include "server/server_state.h"
#include "stream/carriers.h"
#include "stream/sar_array.h"

namespace kx_server_ns {

// The transaction codes by name.
using namespace kx_stream_ns;  // NOLINT(build/namespaces)

void PublishUpdatedTraders(const std::vector<std::string>& names, int32_t number, int32_t count) {
  ServerState& state = GetServerState();
  if (!state.session) return;
  kx_stream_ns::QELmSession& session = *state.session;
  Logged(10136756, 10136757, [&] {
    kx_stream_ns::QELmSender sender = session.CreateSender("KXQEL.VS.VQ.0");
    std::string text;
    const auto send = [&] {
      kx_core_ns::SAR_char payload(kUpdatedTradersTextSize);
      std::memcpy(payload.GetArray(), text.data(),
                  std::min(text.size(), kUpdatedTradersTextSize - 1));
      kx_core_ns::Reply reply;
      reply.header.trnCode = KX_TRDLIMIT_UPDATED;
      reply.header.exchange = state.servedExchanges.empty() ? 0 : state.servedExchanges.front();
      reply.header.connectionId = static_cast<int32_t>(LocalAddress());
      reply.header.trnNumber = number;
      // The caller's count, repeated in each reply; it is not the number of names in this text.
      reply.header.nElements = count;
      // The reply only points at the payload, which is declared first and so outlives it.
      reply.SetPayload(&payload, false);
      sender.Send(reply);
      text.clear();
    };
    for (const std::string& name : names) {
      // With 1240 bytes held, a 6-byte name makes 1247 and fits; a 7-byte name makes 1248, so the
      // held text goes out first.
      if (text.size() + name.size() + 1 >= kUpdatedTradersTextSize) send();
      text += name + ";";
    }
    send();
  });
}

}  // namespace kx_server_ns
