/*
 * Checks how a subject handle is built, copied, moved and assigned. Sharing and copying are told
 * apart by comparing the pointers from Get: equal when an owned subject is shared, different once
 * the source was a view. The assignment test takes one target through a chain of steps, so each
 * expectation there depends on the ones before it.
 */
#include "messaging/api/qelm_subject.h"

#include <gtest/gtest.h>

#include <utility>

#include "stream/stream_exceptions.h"

namespace kx_stream_ns {
namespace {

using kxm::message::cSubject;

TEST(QELmSubject, ConstructorsRefuseMissingTexts) {
  try {
    QELmSubject s(1, std::string());
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "empty string passed to QELmSubject constructor");
  }
  try {
    QELmSubject s(1, static_cast<const char*>(nullptr));
    FAIL();
  } catch (const QELmException& e) {
    EXPECT_EQ(e.GetMessage(), "NULL ptr passed to QELmSubject constructor");
  }
  // Not refused, unlike the empty std::string above: the handle has a subject, but an unset one.
  const QELmSubject empty(1, "");
  EXPECT_EQ(empty.Get()->GetKind(), cSubject::kNamed);
  EXPECT_FALSE(empty.IsSet());
  const QELmSubject set(4, "KXQEL.SrvSts.");
  EXPECT_TRUE(set.IsSet());
  EXPECT_EQ(set.Get()->Service(), 4);
  EXPECT_EQ(set.Get()->Option(), 1);
  EXPECT_EQ(set.ToString(), "KXQEL.SrvSts.");
  EXPECT_EQ(QELmSubject(0, "_INBOX.A01020B.1F4.2a").ToString(), "_INBOX.A01020B.1F4.2a");
  EXPECT_EQ(QELmSubject().ToString(), "");
}

TEST(QELmSubject, CopiesShareOwnedSubjectsAndCopyViewedOnes) {
  const QELmSubject owned(1, "A.B");
  const QELmSubject shared(owned);
  EXPECT_EQ(shared.Get(), owned.Get());

  cSubject held;
  held.Init("C.D", 1, 1);
  QELmSubject view = QELmSubject::MakeSubjectView(held);
  EXPECT_TRUE(view.IsView());
  EXPECT_EQ(view.Get(), &held);
  const QELmSubject copy(view);
  EXPECT_NE(copy.Get(), &held);
  EXPECT_FALSE(copy.IsView());
  EXPECT_EQ(copy.ToString(), "C.D");

  // Moving from a view copies the subject, so the new handle differs from held while the source is
  // still emptied.
  QELmSubject moved(std::move(view));
  EXPECT_EQ(view.Get(), nullptr);
  EXPECT_NE(moved.Get(), &held);
  // Changing the viewed subject afterwards shows that the moved handle has its own text.
  held.Init("E", 1, 1);
  EXPECT_EQ(moved.ToString(), "C.D");  // independent of the viewed subject
}

TEST(QELmSubject, AssigningAnEmptyHandleLeavesTheTarget) {
  QELmSubject target(1, "A");
  target = QELmSubject();
  EXPECT_EQ(target.ToString(), "A");
  QELmSubject empty;
  target = std::move(empty);
  EXPECT_EQ(target.ToString(), "A");
  QELmSubject source(1, "B");
  const cSubject* p = source.Get();
  // An owned subject is handed over without a copy, so the pointer taken beforehand must turn up
  // in the target.
  target = std::move(source);
  EXPECT_EQ(target.Get(), p);
  EXPECT_EQ(source.Get(), nullptr);
  target = std::as_const(target);  // self-assignment
  EXPECT_EQ(target.ToString(), "B");
}

}  // namespace
}  // namespace kx_stream_ns
