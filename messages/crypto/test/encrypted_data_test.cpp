// The encrypted-data message: its named and fast wire forms, the kept extension bytes, and the
// decryption of its blocks front to back with a real key-agreement session.
#include "messages/crypto/encrypted_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "messages/crypto/test/dh_test_support.h"
#include "messages/trading/test/wire.h"
#include "stream/class_registry.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamOverflow;
using kx_stream_ns::StreamUnderflow;
using kx_trading_test::Bytes;
using kx_trading_test::Cat;
using kx_trading_test::Fast;
using kx_trading_test::FastHeader;
using kx_trading_test::Named;
using kx_trading_test::NamedHeader;
using kx_trading_test::ReadFast;
using kx_trading_test::ReadNamed;
using kx_trading_test::Text;
using ::testing::HasSubstr;

// The second block holds a NUL and is built with an explicit length of 2, because a plain literal
// would stop at the NUL. Both wire forms therefore have to carry a length for each block instead
// of relying on a terminator.
EncryptedData TwoBlocks() {
  EncryptedData e;
  e.m_encryptedData = {"ab", std::string("\0c", 2)};
  return e;
}

// The attachment bytes are a count of 1, the key 300 (0x012C) low byte first as 2C 01, a value
// length of 1 and 'x'. The block list follows the same pattern: a count of 2, then each block
// behind its own length byte.
TEST(EncryptedData, NamedFormGoldenBytesAndRoundTrip) {
  EncryptedData e = TwoBlocks();
  e.SetAttachment(300, "x");
  const Bytes named = Named(e);
  EXPECT_EQ(named, Cat({NamedHeader(261),
                        {0x01, 0x2C, 0x01, 0x01, 'x'},  // one attachment
                        {0x02, 0x02, 'a', 'b', 0x02, 0x00, 'c'}}));

  EncryptedData back;
  // Three stale entries against two incoming ones show that reading replaces the list; appending
  // or overwriting in place would leave some "old" behind.
  back.m_encryptedData = {"old", "old", "old"};
  ReadNamed(back, named);
  EXPECT_EQ(back.m_encryptedData, e.m_encryptedData);
  std::string value;
  EXPECT_TRUE(back.GetAttachment(300, value));

  // Through the registry: code 261 makes an EncryptedData.
  NTLSStorage::FastStreamBuffer view(named.data(), static_cast<uint32_t>(named.size()));
  kx_stream_ns::ObjectStream s(view, false);
  kx_stream_ns::CreatedObject created;
  kx_stream_ns::ExtractNewObject(s, created);
  // This check is fatal because the static_cast below dereferences the object and relies on its
  // type.
  ASSERT_NE(dynamic_cast<EncryptedData*>(created.object), nullptr);
  EXPECT_EQ(static_cast<EncryptedData*>(created.object)->m_encryptedData, e.m_encryptedData);
  created.Release();
}

TEST(EncryptedData, FastFormGoldenBytesAndExtensionBytes) {
  EncryptedData e = TwoBlocks();
  const Bytes fast = Fast(e);
  // Counts and lengths take two bytes here, low byte first, so the block part is 2 + (2 + 2) + (2
  // + 2) = 10 bytes.
  EXPECT_EQ(fast, Cat({FastHeader(261),
                       {0, 0},  // no attachments
                       {0, 0},  // no extension bytes
                       {2, 0, 2, 0, 'a', 'b', 2, 0, 0, 'c'}}));

  // Extension bytes from a newer peer are kept and sent on; a copy drops them, assignment not.
  const Bytes newer = Cat({FastHeader(261), {0, 0, 3, 0, 7, 8, 9}, {1, 0, 1, 0, 'z'}});
  // The bytes in newer declare three extension bytes (3, 0, then 7, 8, 9) ahead of a single
  // one-byte block. Reading must skip exactly those three to find the block count.
  EncryptedData back;
  back.m_encryptedData = {"old", "old"};
  ReadFast(back, newer);
  EXPECT_EQ(back.m_encryptedData, std::vector<std::string>{"z"});
  EXPECT_EQ(back.Extension(), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(Fast(back), newer);
  EncryptedData copied(back);
  EXPECT_TRUE(copied.Extension().empty());
  EXPECT_EQ(copied.m_encryptedData, back.m_encryptedData);
  EncryptedData assigned;
  assigned = back;
  EXPECT_EQ(Fast(assigned), newer);
}

TEST(EncryptedData, FastFormRefusesWhatDoesNotFitOrEndsEarly) {
  EncryptedData e = TwoBlocks();
  const Bytes good = Fast(e);
  // The cuts are measured from the end, where the block part is 10 bytes long. Removing all 10
  // takes away the count itself; removing 5 leaves the count, the first length and 'a', so the
  // read stops one byte into a two-byte block.
  const std::vector<std::pair<size_t, const char*>> cuts = {
      {good.size() - 10, "ReadFromStream - unable to retrieve data"},          // no block count
      {good.size() - 5, "ReadFromStream - unable to retrieve multiple data"},  // inside "ab"
  };
  for (const auto& [size, text] : cuts) {
    EncryptedData back;
    try {
      ReadFast(back, Bytes(good.begin(), good.begin() + static_cast<long>(size)));
      ADD_FAILURE() << "no exception at " << size;
    } catch (const StreamUnderflow& e) {
      EXPECT_THAT(e.what(), HasSubstr(text));
    }
  }
  EncryptedData tooMany;
  // 0x10000 is one more than a two-byte count can hold (65535). Empty blocks are enough, since the
  // number of blocks is what overflows.
  tooMany.m_encryptedData.resize(0x10000);
  EXPECT_THROW(Fast(tooMany), StreamOverflow);
}

class EncryptedDataDecrypt : public ::testing::Test {
 protected:
  // The parameter file must be in place before DHInit reads it, and a test may call
  // DHClient::ForServer only after DHInit has made the session. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    config.WriteParamFile(kx_dh_test::Group1024());
    ASSERT_EQ(DHInit(false), 1);
  }
  kx_dh_test::DHConfig config;
  cofrax_test::LogCapture log;
};

TEST_F(EncryptedDataDecrypt, BlocksAreConsumedInOrderAndAFailedOneStaysFirst) {
  kx_dh_test::DHClient client = kx_dh_test::DHClient::ForServer();
  EncryptedData e;
  std::string bad = client.Encrypt("x");
  bad[0] = static_cast<char>(bad[0] ^ 1);  // checksum broken, whatever its value
  e.m_encryptedData = {client.Encrypt("first"), bad};

  char buffer[32];
  int32_t capacity = 0;
  EXPECT_FALSE(e.Decrypt(buffer, capacity));  // capacity 0: nothing happens
  // Decrypt takes the capacity by reference and stores the plaintext length in it, so the calls
  // here set it again to 32 within the argument itself.
  EXPECT_FALSE(e.Decrypt(nullptr, capacity = 32));
  EXPECT_EQ(e.m_encryptedData.size(), 2u);

  // Filling with 'x' makes the terminator check meaningful: the zero after "first" can only have
  // been written by Decrypt.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_TRUE(e.Decrypt(buffer, capacity = 32));
  EXPECT_EQ(capacity, 5);
  EXPECT_EQ(std::string(buffer, 6), std::string("first\0", 6));
  EXPECT_EQ(e.m_encryptedData, std::vector<std::string>{bad});

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(e.Decrypt(buffer, capacity = 32));
  EXPECT_EQ(std::string(buffer, 32), std::string(32, '\0'));
  EXPECT_EQ(e.m_encryptedData, std::vector<std::string>{bad});  // a retry meets the same block

  // A fresh list replaces the block that would otherwise keep failing at the front. After both
  // successes the list is empty, and the last call returns false.
  e.m_encryptedData = {client.Encrypt("one"), client.Encrypt("two")};
  ASSERT_TRUE(e.Decrypt(buffer, capacity = 32));
  EXPECT_STREQ(buffer, "one");
  ASSERT_TRUE(e.Decrypt(buffer, capacity = 32));
  EXPECT_STREQ(buffer, "two");
  EXPECT_FALSE(e.Decrypt(buffer, capacity = 32));
}

// A block whose lengths run past its bytes fails like any other: false, the block kept first,
// the buffer cleared, one line logged; nothing is thrown at the caller.
TEST_F(EncryptedDataDecrypt, AMalformedBlockFailsWithOneLogLineAndStaysFirst) {
  kx_dh_test::DHClient client = kx_dh_test::DHClient::ForServer();
  const std::string good = client.Encrypt("pw");
  const std::string checksum = kx_dh_test::LE32(static_cast<uint32_t>(client.Checksum()));
  // A whole packet for "pw" is 4 + 4 + 128 + 4 + 8 = 148 bytes. The cuts leave 100 of the 128
  // public bytes, or 7 of the 8 cipher bytes. The case with length 129 supplies 200 bytes, so the
  // declared length is at fault and not a shortage of data.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"shorter than a checksum", "\x01\x02"},
      {"public length above 128", checksum + kx_dh_test::LE32(129) + std::string(200, 'k')},
      {"public value cut short", good.substr(0, 8 + 100)},
      {"data cut short", good.substr(0, good.size() - 1)},
  };
  size_t seen = 0;
  for (const auto& [name, block] : cases) {
    EncryptedData e;
    // The good block behind the malformed one shows that a failure neither drops the front block
    // nor moves on to the next.
    e.m_encryptedData = {block, good};
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    int32_t capacity = sizeof buffer;
    // Starting from true means that a throw, which would skip the assignment, also fails the check
    // for false.
    bool result = true;
    EXPECT_NO_THROW(result = e.Decrypt(buffer, capacity)) << name;
    EXPECT_FALSE(result) << name;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0')) << name;
    EXPECT_EQ(e.m_encryptedData, (std::vector<std::string>{block, good})) << name;
    // The capture keeps the lines of earlier cases, so one new line per case means seen + 1 in
    // total. The fatal size check also guarantees that back() has a line to return.
    const auto lines = cofrax_test::LogCapture::WithId(log.DefaultLines(), 10004019);
    ASSERT_EQ(lines.size(), seen + 1) << name;
    EXPECT_EQ(lines.back().rfind("DHDecrypt failed; malformed packet: ", 0), 0u) << lines.back();
    seen = lines.size();
  }
}

TEST_F(EncryptedDataDecrypt, ABlockThatTravelledBothFormsStillDeciphers) {
  kx_dh_test::DHClient client = kx_dh_test::DHClient::ForServer();
  EncryptedData e;
  e.m_encryptedData = {client.Encrypt("over the wire")};
  EncryptedData named, fast;
  ReadNamed(named, Named(e));
  ReadFast(fast, Fast(e));
  // Pointers are used because Decrypt removes the block from the message it is called on. Both
  // messages hold the same packet, so the session must be able to decipher it twice.
  for (EncryptedData* received : {&named, &fast}) {
    char buffer[32];
    // Plaintext that exactly fills the capacity gets no terminator, so offering 31 of the 32 bytes
    // keeps one in reserve.
    int32_t capacity = 31;
    ASSERT_TRUE(received->Decrypt(buffer, capacity));
    EXPECT_STREQ(buffer, "over the wire");
  }
}

}  // namespace
}  // namespace kx_core_ns
