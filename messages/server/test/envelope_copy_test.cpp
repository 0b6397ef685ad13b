// Requests and replies copy their payloads by class code with the class's own assignment: every
// block-copyable class of the copy tables keeps what only its fast form carries (extension
// bytes of a newer peer, parameter bytes beyond the short form) through an envelope copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages/crypto/use_enhanced_dh_param.h"
#include "messages/server/connect_reply.h"
#include "messages/server/dh_param.h"
#include "messages/server/process_info.h"
#include "messages/server/status_pkt.h"
#include "messages/trading/test/wire.h"
#include "stream/carriers.h"
#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"
#include "testsupport/temp_dir.h"

namespace kx_trading_test {
namespace {

using kx_core_ns::Reply;
using kx_core_ns::Request;
using kx_stream_ns::Streamable;

const Bytes kExtension = {0xE1, 0xE2, 0xE3};

// An object of the class read from the fast form of a new one, with 300 parameter bytes for the
// key-exchange classes, and 3 extension bytes appended to its first block (after the class header
// and the attachment list comes the block's 16-bit length, then the block). Null when the class has
// no fast form. `fast` receives what the object read writes.
std::unique_ptr<Streamable> WithExtension(uint16_t code, Bytes& fast) {
  std::unique_ptr<Streamable> object(kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(code)));
  if (auto* p = dynamic_cast<kx_core_ns::DHParam*>(object.get())) {
    std::memset(p->szPGParams, 'p', 300);
    p->iPGParamsLen = 300;
  }
  if (auto* status = dynamic_cast<kx_core_ns::StatusPKT*>(object.get()))
    std::memset(status->reserved, 'r', sizeof status->reserved);  // block bytes 56 to 63
  if (auto* r = dynamic_cast<kx_core_ns::ConnectReply*>(object.get())) {
    std::memset(r->dhParam, 'r', 300);
    r->dhParamLen = 300;
  }
  try {
    fast = Fast(*object);
  } catch (const std::logic_error&) {
    return nullptr;  // "Faster is not supported with this object"
  }
  // Past the attachment list (a count, then per entry a key, a length and the bytes).
  size_t at = FastHeader(code).size();
  auto le16 = [&](size_t i) { return static_cast<size_t>(fast[i] | fast[i + 1] << 8); };
  const size_t entries = le16(at);
  at += 2;
  for (size_t i = 0; i < entries; ++i) at += 4 + le16(at + 2);
  const size_t length = le16(at);
  fast.insert(fast.begin() + static_cast<long>(at + 2 + length), kExtension.begin(),
              kExtension.end());
  fast[at] = static_cast<uint8_t>(length + kExtension.size());
  fast[at + 1] = static_cast<uint8_t>((length + kExtension.size()) >> 8);
  std::unique_ptr<Streamable> read(kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(code)));
  ReadFast(*read, fast);
  // What the object read writes (a few classes derive fields on reading), extension included.
  fast = Fast(*read);
  EXPECT_NE(std::search(fast.begin(), fast.end(), kExtension.begin(), kExtension.end()), fast.end())
      << code << ": the extension bytes are not kept on reading";
  return read;
}

template <typename Envelope>
void ExpectCopiesKeepTheFastBytes(uint16_t code, Streamable& payload, const Bytes& fast) {
  const std::string what = std::to_string(code) + " in a " + Envelope().GetVerClsId().name;
  Envelope original(&payload);
  const Envelope constructed(original);
  ASSERT_NE(constructed.PayloadOrNull(), nullptr) << what;
  EXPECT_EQ(Fast(*constructed.GetPayload()), fast) << what << ", copy-constructed";

  Envelope assigned;
  assigned = original;
  EXPECT_EQ(Fast(*assigned.GetPayload()), fast) << what << ", assigned to an empty envelope";

  // Over a payload of the same class, which the assignment keeps and copies into.
  std::unique_ptr<Streamable> held(kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(code)));
  Envelope holding;
  holding.SetPayload(held.get(), true);
  holding = original;
  EXPECT_EQ(Fast(*holding.GetPayload()), fast) << what << ", assigned over the same class";
}

TEST(EnvelopeCopy, EveryBlockCopyableClassOfTheCopyTablesKeepsItsFastBytes) {
  // No configuration store: the key-exchange setting reads false, the short form.
  kx_test::TempDir dir;
  ::setenv("KX_REGISTRY_FILE", dir.File("registry.ini").c_str(), 1);
  kx_core_ns::ResetUseEnhancedDHParam();

  std::vector<uint16_t> tested;
  for (uint32_t code = 1; code < 0x10000; ++code) {
    const bool request = kx_core_ns::RequestCopiesClass(static_cast<uint16_t>(code));
    const bool reply = kx_core_ns::ReplyCopiesClass(static_cast<uint16_t>(code));
    if (!request && !reply) continue;
    try {
      const std::unique_ptr<Streamable> probe(
          kx_stream_ns::CreateStreamable(kx_stream_ns::VerClsId(code)));
    } catch (const kx_stream_ns::UnknownClass&) {
      continue;  // a class of another library (risk limits, product tables)
    }
    Bytes fast;
    std::unique_ptr<Streamable> payload = WithExtension(static_cast<uint16_t>(code), fast);
    if (!payload) continue;
    if (request) ExpectCopiesKeepTheFastBytes<Request>(static_cast<uint16_t>(code), *payload, fast);
    if (reply) ExpectCopiesKeepTheFastBytes<Reply>(static_cast<uint16_t>(code), *payload, fast);
    tested.push_back(static_cast<uint16_t>(code));
  }
  // The classes of both tables that have a fast form, server-protocol and trading-data alike.
  const std::vector<uint16_t> expected = {19,  21,  25,  37,  41,  45,  47,  57,  65,  67,  69,
                                          105, 107, 159, 161, 165, 167, 169, 173, 175, 177, 189,
                                          193, 355, 489, 495, 519, 521, 523, 525, 527};
  EXPECT_EQ(tested, expected);
}

// The lists of status packets and process records copy their elements by assignment: an element
// keeps its extension bytes (and a status packet its reserved bytes) through a reply's copy.
template <typename List>
void ExpectListCopyKeepsTheElementsFastBytes(uint16_t elementCode) {
  using Element = std::remove_reference_t<decltype(*List().GetArray())>;
  Bytes fast;
  std::unique_ptr<Streamable> element = WithExtension(elementCode, fast);
  ASSERT_NE(element, nullptr);
  List list(2);
  list.GetArray()[1] = dynamic_cast<Element&>(*element);
  Reply original(&list);
  const Reply constructed(original);
  Reply assigned;
  assigned = original;
  for (const Reply* copy : {&constructed, &std::as_const(assigned)}) {
    auto* back = copy->template PayloadAs<List>();
    ASSERT_NE(back, nullptr) << List::kClassCode;
    EXPECT_EQ(Fast(back->GetArray()[1]), fast) << List::kClassCode;
  }
}

TEST(EnvelopeCopy, ListsOfStatusPacketsAndProcessRecordsKeepTheirElementsFastBytes) {
  ExpectListCopyKeepsTheElementsFastBytes<kx_core_ns::SAR_StatusPKT>(
      kx_core_ns::StatusPKT::kClassCode);
  ExpectListCopyKeepsTheElementsFastBytes<kx_core_ns::SAR_ProcessInfo>(
      kx_core_ns::ProcessInfo::kClassCode);
}

}  // namespace
}  // namespace kx_trading_test
