// The transfer engine of an exchange, made on the module's session when first needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/sys/critical_section_lock.h"
#include "messaging/api/qelm_fini_helper.h"
#include "messaging/api/qelm_session.h"
#include "products/product_table.h"
#include "products/pt_frame_state.h"
#include "products/pt_service.h"
#include "testsupport/kxmd_stand_in.h"
#include "transfer/kxftp_ex.h"
#include "transfer/transfer_environment.h"

namespace {

using namespace kx_core_ns;

int Ignore(int32_t, int32_t, int32_t, PTEvent*, intptr_t) { return 0; }

// The wall clock and a fixed address, in place of the configured host address.
class FixedAddress : public TransferEnvironment {
 public:
  int64_t NowSeconds() override { return std::time(nullptr); }
  uint32_t TimerMs(uint32_t ms) override { return ms; }
  uint32_t LocalAddress() override { return 0x0100007F; }
};

// An engine whose start failed is not kept: the next call for the exchange starts one afresh.
TEST(PTEngine, AnEngineWhoseStartFailedIsNotKeptAndTheNextCallStartsOne) {
  kx_test::KxmdStandIn daemon;
  ASSERT_TRUE(daemon.Started()) << daemon.LogText();
  ::setenv("KXM_SMQ_REQUEST_PORT", std::to_string(daemon.Port()).c_str(), 1);
  ::setenv("KXM_DAEMON_SVC_NAME", "kxmd-absent-in-tests", 1);
  ::setenv("KXMAPI_LOG_TYPE", "STDERR", 1);
  kx_stream_ns::detail::QELmFiniHelper library;
  kxm::KXMStartParams params;
  ASSERT_TRUE(kx_stream_ns::detail::QELmInit(library, &params));
  FixedAddress environment;
  SetTransferEnvironment(&environment);
  kx_stream_ns::QELmSession session("", "7500", "ignored", 0);
  ASSERT_EQ(PTAttachToProdTblEventLoop(&session, Ignore, 1), 1);
  {
    kx_coreutils_ns::CriticalSectionLock lock(PTModuleLock());
    PTFrameState& frame = PTFrame();
    // The module's own copy of the session cleared: an engine cannot make its inbox.
    frame.session->Clear();
    EXPECT_EQ(PTEngine(3), nullptr);
    EXPECT_EQ(frame.engines.count(3), 0u);
    frame.session.emplace(session);
    CKXFTP_Ex* engine = PTEngine(3);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->InboxSubject().IsSet());
    EXPECT_EQ(PTEngine(3), engine);
  }
  EXPECT_EQ(PTDetachFromProdTblEventLoop(), 1);
  SetTransferEnvironment(nullptr);
}

}  // namespace
