/*
 * Namespace-scope objects register the four test classes when the program starts, each under the
 * code that its own GetVerClsId returns, 60021 to 60027.
 */
#include "stream/test/envelope_classes.h"

#include "stream/class_registry.h"

namespace kx_stream_test {
namespace {
using kx_stream_ns::StreamableRegistration;
const StreamableRegistration<TestPkt> kTestPkt(60021, "TestPkt");
const StreamableRegistration<SAR_TestPkt> kSarTestPkt(60023, "SAR_TestPkt");
const StreamableRegistration<CopiedPayload> kCopied(60025, "CopiedPayload");
const StreamableRegistration<StreamedPayload> kStreamed(60027, "StreamedPayload");
}  // namespace
}  // namespace kx_stream_test
