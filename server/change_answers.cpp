#include "server/change_answers.h"

#include <algorithm>

#include "risk/trader_validation.h"
#include "server/server_clock.h"

namespace kx_server_ns {

bool ChangeAnswers::NearLoss() const {
  return GetServerClock().NowSeconds() - m_droppedAt <= kLossSeconds;
}

// Invariant: a validation answers success only when nothing its client changed since its last
// validation was left unstored. At the bound the record heard from longest ago gives way; when it
// still owed a failure, that failure is kept as one tied to no client: every client that could own
// it (each remembered one that has not validated since, every new one, every validation tied to
// no client) answers LC_ERROR rather than one of them success.
ChangeAnswers::Client& ChangeAnswers::Touch(uint32_t client) {
  auto found = m_clients.find(client);
  if (found == m_clients.end()) {
    if (m_clients.size() >= kMaxClients) {
      const auto oldest = std::min_element(
          m_clients.begin(), m_clients.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      if (oldest->second.owed != 0 || oldest->second.lost) m_forgotten = ++m_events;
      m_clients.erase(oldest);
    }
    found = m_clients.emplace(client, Client{}).first;
  }
  Client& entry = found->second;
  if (NearLoss()) entry.lost = true;
  entry.touched = ++m_events;
  return entry;
}

void ChangeAnswers::Started(uint32_t client) { Touch(client); }

void ChangeAnswers::Failed(uint32_t client) {
  Client& entry = Touch(client);
  entry.owed = std::max<uint32_t>(entry.owed, 1);
}

void ChangeAnswers::Shared(uint32_t client) {
  Client& entry = Touch(client);
  entry.owed = std::max<uint32_t>(entry.owed, 1) + 1;
}

// A drop may have taken a whole train, START to END, of any client, so every client's first
// validation after it answers LC_ERROR, however late it comes: each remembered client is marked,
// and a client not remembered is told at its first validation, which then remembers it.
void ChangeAnswers::Dropped() {
  m_droppedAt = GetServerClock().NowSeconds();
  m_dropped = ++m_events;
  for (auto& [address, entry] : m_clients) entry.lost = true;
}

int32_t ChangeAnswers::Answer(uint32_t connectionId, int32_t result) {
  const auto found = m_clients.find(connectionId);
  if (found == m_clients.end()) {
    // Tied to no client that changed limits: it may be any client's, so any failure still owed
    // answers it, and stays for the validation of the client it is known for.
    const bool owed = m_forgotten != 0 || m_dropped != 0 || NearLoss() ||
                      std::any_of(m_clients.begin(), m_clients.end(), [](const auto& entry) {
                        return entry.second.owed != 0 || entry.second.lost;
                      });
    if (m_dropped != 0) {
      Client& entry = Touch(connectionId);
      entry.lost = false;
      entry.validated = entry.touched;
    }
    return owed ? kx_deprecated_core_ns::LC_ERROR : result;
  }
  Client& entry = Touch(connectionId);
  const bool failed = entry.owed != 0 || entry.lost || entry.validated < m_forgotten;
  if (entry.owed != 0) --entry.owed;
  entry.lost = false;
  entry.validated = entry.touched;
  return failed ? kx_deprecated_core_ns::LC_ERROR : result;
}

}  // namespace kx_server_ns
