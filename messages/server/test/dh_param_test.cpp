// The key-exchange parameters message: named bytes under both settings, the 256-byte overlay on
// reading, the fast form that always carries the whole field, and refused lengths.
#include "messages/server/dh_param.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages/crypto/test/dh_test_support.h"
#include "messages/trading/test/wire.h"
#include "stream/stream_exceptions.h"
#include "testsupport/temp_dir.h"

namespace kx_core_ns {
namespace {

using kx_stream_ns::StreamUnderflow;
using kx_trading_test::Bytes;
using kx_trading_test::Cat;
using kx_trading_test::Compressed;
using kx_trading_test::Fast;
using kx_trading_test::FastHeader;
using kx_trading_test::Le32;
using kx_trading_test::Named;
using kx_trading_test::NamedHeader;
using kx_trading_test::ReadFast;
using kx_trading_test::ReadNamed;
using ::testing::HasSubstr;

DHParam Sample() {
  DHParam p;
  p.iExchange = -3;
  p.iIPAddr = 0x0100007F;
  std::memcpy(p.szPGParams, "ABC", 3);
  p.iPGParamsLen = 3;
  p.szPubKey[0] = 0xAA;
  p.szPubKey[127] = 0xBB;
  p.iPubKeyLen = 128;
  p.domainName = "d";
  return p;
}

Bytes PubKeyBytes() {
  Bytes key(128, 0);
  key[0] = 0xAA;
  key[127] = 0xBB;
  return key;
}

// Everything after the parameter field, as Sample() writes it.
Bytes Tail() { return Cat({Le32(3), {0x81, 0x00}, PubKeyBytes(), Le32(128), {0x01, 'd'}}); }

class DHParamTest : public ::testing::Test {
 protected:
  kx_dh_test::DHConfig config;
};

TEST_F(DHParamTest, NamedFormUnderEitherSetting) {
  DHParam p = Sample();
  const Bytes head = Cat({NamedHeader(105), {0x00}, Compressed(-3), Le32(0x0100007F)});

  // Setting absent (false): the first 256 bytes as "tmpBuf", up to the first zero byte.
  const Bytes brief = Cat({head, {0x03, 'A', 'B', 'C'}, Tail()});
  EXPECT_EQ(Named(p), brief);

  config.SetEnhanced("true");
  Bytes whole(512, 0);
  std::memcpy(whole.data(), "ABC", 3);
  const Bytes full = Cat({head, {0x84, 0x00}, whole, Tail()});
  EXPECT_EQ(Named(p), full);
  EXPECT_EQ(full.size(), brief.size() + 2 + 512 - 4);

  DHParam back;
  ReadNamed(back, full);
  EXPECT_EQ(std::memcmp(back.szPGParams, whole.data(), 512), 0);
  EXPECT_EQ(back.iExchange, -3);
  EXPECT_EQ(back.iIPAddr, 0x0100007Fu);
  EXPECT_EQ(back.iPGParamsLen, 3u);
  EXPECT_EQ(back.iPubKeyLen, 128u);
  EXPECT_EQ(Bytes(back.szPubKey, back.szPubKey + 128), PubKeyBytes());
  EXPECT_EQ(back.domainName, "d");
  EXPECT_FALSE(back.HasAttachmentList());
}

TEST_F(DHParamTest, ShortFormReplacesOnlyTheFirst256BytesOnReading) {
  // 300 parameter bytes: only the first 256 travel, the length still says 300.
  DHParam p = Sample();
  for (size_t i = 0; i < 300; ++i) p.szPGParams[i] = static_cast<unsigned char>('a' + i % 26);
  p.iPGParamsLen = 300;
  const Bytes named = Named(p);

  DHParam back;
  std::memset(back.szPGParams, 0xEE, sizeof back.szPGParams);
  ReadNamed(back, named);
  EXPECT_EQ(std::memcmp(back.szPGParams, p.szPGParams, 256), 0);
  EXPECT_EQ(Bytes(back.szPGParams + 256, back.szPGParams + 512), Bytes(256, 0xEE));
  EXPECT_EQ(back.iPGParamsLen, 300u);

  // Zeros after the text are not sent: the receiver's first 256 bytes hold zeros there.
  DHParam shortText = Sample();
  DHParam into;
  std::memset(into.szPGParams, 0xEE, sizeof into.szPGParams);
  ReadNamed(into, Named(shortText));
  EXPECT_EQ(Bytes(into.szPGParams, into.szPGParams + 256), Cat({{'A', 'B', 'C'}, Bytes(253, 0)}));
  EXPECT_EQ(into.szPGParams[256], 0xEE);

  // The whole field from a writer with the setting on does not fit the short form.
  config.SetEnhanced("true");
  const Bytes whole = Named(p);
  config.SetEnhanced("false");
  DHParam mismatched;
  EXPECT_THROW(ReadNamed(mismatched, whole), StreamUnderflow);
}

TEST_F(DHParamTest, FastFormCarriesTheWholeBlockWhateverTheSetting) {
  DHParam p = Sample();
  for (size_t i = 256; i < 512; ++i) p.szPGParams[i] = 0x5A;
  Bytes block = Cat({Le32(static_cast<uint32_t>(-3)),
                     Le32(0x0100007F),
                     Le32(128),
                     Le32(3),
                     PubKeyBytes(),
                     {'A', 'B', 'C'},
                     Bytes(253, 0),
                     Bytes(256, 0x5A)});
  ASSERT_EQ(block.size(), 656u);
  const Bytes expected = Cat({FastHeader(105), {0, 0}, {0x90, 0x02}, block, {1, 0, 'd'}});
  EXPECT_EQ(Fast(p), expected);
  config.SetEnhanced("true");
  EXPECT_EQ(Fast(p), expected);

  DHParam back;
  ReadFast(back, expected);
  EXPECT_EQ(std::memcmp(back.szPGParams, p.szPGParams, 512), 0);
  EXPECT_EQ(back.domainName, "d");
}

TEST_F(DHParamTest, LengthsBeyondTheirFieldsAreRefusedOnBothPaths) {
  for (const auto& [params, key, name] :
       {std::tuple{513u, 128u, "iPGParamsLen"}, std::tuple{512u, 129u, "iPubKeyLen"}}) {
    DHParam p = Sample();
    p.iPGParamsLen = params;
    p.iPubKeyLen = key;
    for (const Bytes& bytes : {Named(p), Fast(p)}) {
      DHParam back;
      try {
        if (bytes == Named(p))
          ReadNamed(back, bytes);
        else
          ReadFast(back, bytes);
        ADD_FAILURE() << name << " accepted";
      } catch (const StreamUnderflow& e) {
        EXPECT_THAT(e.what(), HasSubstr(name));
      }
    }
  }
}

// A process without any configuration store reads the setting as false, as when the key is
// absent: the named form goes out short, and the process lives on.
TEST(DHParamWithoutConfiguration, NamedFormIsShortAndTheProcessLivesOn) {
  kx_test::TempDir dir;
  ::setenv("KX_REGISTRY_FILE", dir.File("no-registry.ini").c_str(), 1);
  ResetUseEnhancedDHParam();
  DHParam p = Sample();
  for (size_t i = 0; i < 300; ++i) p.szPGParams[i] = 'p';
  p.iPGParamsLen = 300;
  const Bytes tail = Tail();
  const Bytes brief = Cat({NamedHeader(105),
                           {0x00},
                           Compressed(-3),
                           Le32(0x0100007F),
                           {0x82, 0x00},
                           Bytes(256, 'p'),
                           Le32(300),
                           Bytes(tail.begin() + 4, tail.end())});
  EXPECT_EXIT(
      {
        const bool shortForm = !GetUseEnhancedDHParam().IsEnabled() && Named(p) == brief;
        std::fflush(nullptr);
        std::_Exit(shortForm ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kx_core_ns
