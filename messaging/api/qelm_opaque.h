// QELmOpaque: raw bytes carried as a message object. A received payload that is not a serialised
// object reaches the listener as one of these; a sender may send one like any other object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "stream/members.h"
#include "stream/message_framework.h"
#include "stream/streamable.h"

namespace kx_stream_ns {

class QELmOpaque : public Streamable {
 public:
  static constexpr uint16_t kClassCode = 2;

  QELmOpaque() = default;
  explicit QELmOpaque(std::string bytes) : payload(std::move(bytes)) {}
  QELmOpaque(const QELmOpaque&) = default;
  QELmOpaque& operator=(const QELmOpaque&) = default;
  ~QELmOpaque() override = default;

  KX_CLASS_IDENTITY(kClassCode, "QELmOpaque")
  ObjectStream& Stream(ObjectStream& s, int insert) override;
  // The payload is the whole object; clearing it is left to its owner.
  void Clear() override {}

  std::string payload;

 private:
  static constexpr auto kMembers = MemberList(Member("payload", &QELmOpaque::payload, kText));
};

}  // namespace kx_stream_ns
