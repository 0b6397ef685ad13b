// Test helper: records the library's log lines while in scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/transport/sys/kxm_log_msg.h"

namespace kxm::sys::testing {

struct CapturedLine {
  LogTarget target;
  int severity;
  uint32_t id;
  std::string text;
};

// The sink is a plain function pointer and cannot carry an object, so lines go to one static list
// that all instances share. Use one instance at a time: constructing another empties the list. The
// destructor restores the earlier sink but leaves logging enabled.
class CapturedLog {
 public:
  CapturedLog() {
    Lines().clear();
    KXM_Log_Msg::Instance()->SetEnabled(true);
    m_previous = SetLogSink(&Record);
  }
  ~CapturedLog() { SetLogSink(m_previous); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Returns a reference to the live list, so lines logged later appear in it and clear() empties
  // it.
  const std::vector<CapturedLine>& lines() const { return Lines(); }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const auto& l : Lines()) out.push_back(l.id);
    return out;
  }
  void clear() { Lines().clear(); }

 private:
  static std::vector<CapturedLine>& Lines() {
    static std::vector<CapturedLine> lines;
    return lines;
  }
  static void Record(LogTarget target, int severity, uint32_t id, const char* text) {
    Lines().push_back({target, severity, id, text});
  }
  LogSinkFn m_previous = nullptr;
};

}  // namespace kxm::sys::testing
