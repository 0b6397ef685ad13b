// The application's handle on a subject: a counted pointer that either owns its subject or views
// one held elsewhere (the subject of a message being dispatched, of a sender).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/transport/sys/subject.h"

namespace kx_stream_ns {

class QELmSubject {
 public:
  QELmSubject() = default;
  // An owned subject of the given service with option 1. An empty text throws QELmException
  // "empty string passed to QELmSubject constructor"; a null C string "NULL ptr passed to
  // QELmSubject constructor" (an empty C string gives an empty named subject). The session
  // forms pass the session's service number.
  QELmSubject(uint16_t service, const std::string& text);
  QELmSubject(uint16_t service, const char* text);

  // A handle that views `subject` without owning it; valid while the subject exists.
  static QELmSubject MakeSubjectView(const kxm::message::cSubject& subject);
  // An owning handle that shares `subject` (empty when it is null).
  static QELmSubject Share(std::shared_ptr<kxm::message::cSubject> subject);

  // Copies of an owning handle share its subject; copies of a view own a copy of the subject.
  QELmSubject(const QELmSubject& other);
  QELmSubject(QELmSubject&& other) noexcept;
  // Assigning an empty handle (or the handle itself) leaves the target unchanged.
  QELmSubject& operator=(const QELmSubject& other);
  QELmSubject& operator=(QELmSubject&& other) noexcept;

  std::string ToString() const;
  bool IsSet() const { return m_subject && !m_subject->IsEmpty(); }
  bool IsView() const { return m_view; }
  const kxm::message::cSubject* Get() const { return m_subject.get(); }

 private:
  void CopyFrom(const QELmSubject& other);

  std::shared_ptr<kxm::message::cSubject> m_subject;
  bool m_view = false;
};

}  // namespace kx_stream_ns
