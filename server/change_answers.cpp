#include "server/change_answers.h"

#include <algorithm>

#include "risk/trader_validation.h"

namespace kx_server_ns {

// Invariant: a validation answers success only when nothing its client changed since its last
// validation was left unstored. At the bound the record touched longest ago gives way; when it
// still owed a failure, that failure is kept as a loss tied to no client, so every client that
// could own it answers LC_ERROR once rather than one of them success.
ChangeAnswers::Client& ChangeAnswers::Touch(uint32_t client) {
  auto found = m_clients.find(client);
  if (found == m_clients.end()) {
    if (m_clients.size() >= kMaxClients) {
      const auto oldest = std::min_element(
          m_clients.begin(), m_clients.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      if (oldest->second.owed != 0) m_unattributed = ++m_events;
      m_clients.erase(oldest);
    }
    found = m_clients.emplace(client, Client{}).first;
  }
  found->second.touched = ++m_events;
  return found->second;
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

void ChangeAnswers::Unattributed() { m_unattributed = ++m_events; }

int32_t ChangeAnswers::Answer(uint32_t connectionId, int32_t result) {
  const auto found = m_clients.find(connectionId);
  if (found == m_clients.end()) {
    // Tied to no client that changed limits: it may be any client's, so any failure still owed
    // answers it, and is kept for the validation of the client it is known for.
    const bool owed = m_unattributed != 0 ||
                      std::any_of(m_clients.begin(), m_clients.end(),
                                  [](const auto& entry) { return entry.second.owed != 0; });
    return owed ? kx_deprecated_core_ns::LC_ERROR : result;
  }
  Client& entry = found->second;
  const bool failed = entry.owed != 0 || entry.validated < m_unattributed;
  if (entry.owed != 0) --entry.owed;
  entry.validated = entry.touched = ++m_events;
  return failed ? kx_deprecated_core_ns::LC_ERROR : result;
}

uint32_t ChangeAnswers::Owed(uint32_t client) const {
  const auto found = m_clients.find(client);
  return found == m_clients.end() ? 0 : found->second.owed;
}

}  // namespace kx_server_ns
