// CoreDiag: a one-text diagnostics message, published for a diagnostics listener to collect.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "stream/core_class.h"
#include "stream/members.h"
#include "stream/message_framework.h"

namespace kx_core_ns {

// Carries a single string as a message: the text is set through the constructor or directly in the
// public field, and Stream moves it through the one-entry member list, which serves both writing
// and reading.
class CoreDiag : public kx_stream_ns::DoesNotSupportFasterNoKXLinkDLL<CoreClass> {
 public:
  static constexpr uint16_t kClassCode = 195;

  CoreDiag() = default;
  // Takes the text by value and moves it, so a temporary passed in is not copied.
  explicit CoreDiag(std::string text) : msg(std::move(text)) {}
  CoreDiag(const CoreDiag&) = default;
  CoreDiag& operator=(const CoreDiag&) = default;
  ~CoreDiag() override = default;

  KX_CLASS_IDENTITY(kClassCode, "CoreDiag")
  ObjectStream& Stream(ObjectStream& s, int insert) override;

  std::string msg;

 private:
  static constexpr auto kMembers =
      kx_stream_ns::MemberList(kx_stream_ns::Member("msg", &CoreDiag::msg, kx_stream_ns::kText));
};

}  // namespace kx_core_ns
