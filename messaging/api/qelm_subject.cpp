// The application's subject handle: owned and viewed subjects, copies and moves.
#include "messaging/api/qelm_subject.h"

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {

using kxm::message::cSubject;

QELmSubject::QELmSubject(uint16_t service, const std::string& text) {
  if (text.empty()) throw QELmException("empty string passed to QELmSubject constructor");
  m_subject = std::make_shared<cSubject>();
  m_subject->Init(text.c_str(), service, 1);
}

// Only null is refused. An empty C string passes and gives a handle with a subject for which IsSet
// is false, unlike the std::string form, which throws.
QELmSubject::QELmSubject(uint16_t service, const char* text) {
  if (!text) throw QELmException("NULL ptr passed to QELmSubject constructor");
  m_subject = std::make_shared<cSubject>();
  m_subject->Init(text, service, 1);
}

QELmSubject QELmSubject::Share(std::shared_ptr<cSubject> subject) {
  QELmSubject shared;
  shared.m_subject = std::move(subject);
  return shared;
}

// The const_cast only fits the member's type; Get hands the subject out as const again. Null tests
// on the handle still work, since they look at the stored pointer and not at an owner count.
QELmSubject QELmSubject::MakeSubjectView(const cSubject& subject) {
  QELmSubject view;
  // Aliasing an empty owner: a pointer without a control block, so a view allocates nothing.
  view.m_subject =
      std::shared_ptr<cSubject>(std::shared_ptr<void>(), const_cast<cSubject*>(&subject));
  view.m_view = true;
  return view;
}

// The other handle must have a subject, since a view's is dereferenced; the callers check this
// first. The result is an owner in both cases, so a view never spreads by copying.
void QELmSubject::CopyFrom(const QELmSubject& other) {
  if (other.m_view)
    m_subject = std::make_shared<cSubject>(*other.m_subject);
  else
    m_subject = other.m_subject;
  m_view = false;
}

QELmSubject::QELmSubject(const QELmSubject& other) {
  if (other.m_subject) CopyFrom(other);
}

QELmSubject::QELmSubject(QELmSubject&& other) noexcept {
  if (!other.m_subject) return;
  if (other.m_view)
    CopyFrom(other);
  else
    m_subject = std::move(other.m_subject);
  // Needed after CopyFrom, which leaves the source pointing at the viewed subject; a moved shared
  // pointer is already null. Either way the source ends as an empty handle.
  other.m_subject.reset();
  other.m_view = false;
}

QELmSubject& QELmSubject::operator=(const QELmSubject& other) {
  // The self test also matters for views: copying one onto itself would replace the viewed subject
  // by an owned copy.
  if (this != &other && other.m_subject) CopyFrom(other);
  return *this;
}

QELmSubject& QELmSubject::operator=(QELmSubject&& other) noexcept {
  if (this == &other || !other.m_subject) return *this;
  if (other.m_view) {
    CopyFrom(other);
  } else {
    m_subject = std::move(other.m_subject);
    // The target may have been a view until now; a flag left set would make later copies duplicate
    // a subject that could be shared.
    m_view = false;
  }
  other.m_subject.reset();
  other.m_view = false;
  return *this;
}

std::string QELmSubject::ToString() const {
  if (!m_subject) return {};
  const auto kind = m_subject->GetKind();
  // Both inbox kinds have their text formatted into the local buffer; the returned string holds
  // its own copy of it.
  if (kind == cSubject::kInboxAddress || kind == cSubject::kNamedInbox) {
    char buffer[256];
    return m_subject->AsString(buffer, sizeof buffer);
  }
  return m_subject->InboxText();
}

}  // namespace kx_stream_ns
