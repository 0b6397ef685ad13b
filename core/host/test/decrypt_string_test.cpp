/*
 * Tests triple-DES decryption in CBC mode against vectors made with the openssl command line, so
 * the expected results come from an independent implementation. The tests cover how short keys and
 * vectors are filled up, output to a growing string or a fixed buffer, and what is left unchanged
 * on failure. The last group gives no key in the call: its fixture writes a key file and points a
 * setting at it, and the decryption must then find or refuse that file.
 */
#include "core/host/decrypt_string.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/test/core_test_support.h"
#include "testsupport/temp_dir.h"

namespace {

using kx_core_ns::DecryptString;
using kx_core_ns::DecryptToBuffer;
using kx_core_test::LogCapture;
using kx_core_test::SettingMap;
using kx_test::TempDir;

constexpr unsigned kWarningId = 10000309;

// Takes the length from the list, not from a terminator. This matters because kTraderCipher
// contains a zero byte, at which a C string would end.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// printf 'Trader secret 0042' | openssl enc -des-ede3-cbc
//   -K $(printf abcdefghijklmnopqrstuvwx | xxd -p) -iv $(printf abcdefgh | xxd -p)
const std::string kTraderCipher =
    Bytes({0x14, 0xc4, 0xa7, 0x94, 0x73, 0x9b, 0x80, 0x5a, 0x9e, 0xe8, 0x05, 0x1c,
           0x87, 0x93, 0x12, 0xf3, 0x25, 0x02, 0xaa, 0x79, 0x9f, 0xc1, 0x00, 0x2d});
// printf 'exactly twenty bytes' | openssl enc -des-ede3-cbc
//   -K $(printf xyzxyzxyzxyzxyzxyzxyzxyz | xxd -p) -iv $(printf xyzxyzxy | xxd -p)
const std::string kTwentyCipher =
    Bytes({0x33, 0xa4, 0xf7, 0x1d, 0x7f, 0x37, 0x8b, 0x05, 0xd1, 0xf1, 0x2a, 0xbd,
           0x94, 0xe6, 0x76, 0x71, 0x40, 0xcf, 0x62, 0xf7, 0xc4, 0x6e, 0x5b, 0x3c});
// printf 'vector-fill' | openssl enc -des-ede3-cbc
//   -K $(printf abcdefghijklmnopqrstuvwx | xxd -p) -iv $(printf 12345123 | xxd -p)
const std::string kVectorFillCipher = Bytes({0xcf, 0xe2, 0xa1, 0x34, 0xb2, 0xaf, 0x0e, 0x8d, 0xac,
                                             0xa9, 0xd7, 0x0c, 0x83, 0x09, 0x76, 0x5e});

// No vector is given, so the first eight bytes of the key, "abcdefgh", serve as one. The text
// already in the output must stay in front of the result.
TEST(DecryptString, OpensslVectorWithKeyAsVectorAppendsPlainText) {
  std::string plain = "prefix:";
  ASSERT_TRUE(DecryptString(kTraderCipher, plain, "abcdefghijklmnopqrstuvwx"));
  EXPECT_EQ(plain, "prefix:Trader secret 0042");
}

TEST(DecryptString, ShortKeyIsRepeatedForKeyAndVector) {
  std::string plain;
  // "xyz" is repeated eight times to fill the 24-byte key, and cut off at "xyzxyzxy" for the
  // 8-byte vector.
  ASSERT_TRUE(DecryptString(kTwentyCipher, plain, "xyz"));
  EXPECT_EQ(plain, "exactly twenty bytes");
  plain.clear();  // explicit lengths give the same blocks
  // The lengths of 3 limit both arguments to "xyz"; the letters after that must not affect the
  // result.
  ASSERT_TRUE(DecryptString(kTwentyCipher, plain, "xyzIGNORED", "xyzNOT", 3, 3));
  EXPECT_EQ(plain, "exactly twenty bytes");
}

TEST(DecryptString, ShortVectorIsRepeated) {
  std::string plain;
  // The five characters wrap round to "12345123", the vector with which the cipher text was made.
  ASSERT_TRUE(DecryptString(kVectorFillCipher, plain, "abcdefghijklmnopqrstuvwx", "12345"));
  EXPECT_EQ(plain, "vector-fill");
}

TEST(DecryptString, LibraryErrorsLogOneWarningAndFail) {
  // Three different failures: no input at all, 20 bytes where the cipher needs a multiple of 8,
  // and a whole cipher text with a wrong key.
  for (const std::string& cipher : {std::string(), kTraderCipher.substr(0, 20), kTraderCipher}) {
    LogCapture log;
    std::string plain = "kept";
    // The last case uses a wrong key, so the padding check fails.
    const char* key =
        cipher.size() == kTraderCipher.size() ? "wrong key" : "abcdefghijklmnopqrstuvwx";
    EXPECT_FALSE(DecryptString(cipher, plain, key));
    // Since output is appended, a failed call must leave the caller's earlier text as it was, with
    // no partial plain text.
    EXPECT_EQ(plain, "kept");
    ASSERT_EQ(log.Count(kWarningId), 1u);
    EXPECT_EQ(log.Lines()[0].severity, 0);
    EXPECT_EQ(log.Lines()[0].text.rfind("CryptoPP::Decryption failed: exception=", 0), 0u);
  }
}

TEST(DecryptToBuffer, ShortDestinationGetsCapacityAndFalse) {
  // The buffer holds 16 of the 20 plain bytes. The call fills it and returns false, yet length
  // reports the full 20, so a caller must not use length as the number of bytes written.
  unsigned char buffer[16];
  size_t length = 0;
  EXPECT_FALSE(DecryptToBuffer(reinterpret_cast<const unsigned char*>(kTwentyCipher.data()),
                               kTwentyCipher.size(), buffer, sizeof buffer, length, "xyz"));
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), "exactly twenty b");

  unsigned char big[32] = {};
  EXPECT_TRUE(DecryptToBuffer(reinterpret_cast<const unsigned char*>(kTwentyCipher.data()),
                              kTwentyCipher.size(), big, sizeof big, length, "xyz"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), length), "exactly twenty bytes");
}

TEST(DecryptToBuffer, FailureLeavesBufferUntouched) {
  LogCapture log;
  unsigned char buffer[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
  size_t length = 99;
  // Three bytes are not a whole cipher block, so decryption fails. Unlike the short-buffer case,
  // neither the length nor the buffer may change, and the caller can tell the two kinds of false
  // apart by this.
  EXPECT_FALSE(DecryptToBuffer(reinterpret_cast<const unsigned char*>("abc"), 3, buffer,
                               sizeof buffer, length, "key"));
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "untouchd");
}

// Supplies a key file in a temporary directory and the setting that names it. m_dir must be
// declared before m_file, because members are initialised in that order and m_file is built from
// m_dir's path.
class DefaultKey : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the content is on disk before the
  // mode is changed.
  void WriteKey(const std::string& content, mode_t mode) {
    std::ofstream(m_file) << content;
    ::chmod(m_file.c_str(), mode);
    m_settings.Set(kx_core_ns::kDecryptionKeyFileSetting, m_file.string());
  }
  TempDir m_dir;
  std::filesystem::path m_file = m_dir.Path() / "decrypt.key";
  SettingMap m_settings;
};

TEST_F(DefaultKey, ComesFromOwnerOnlyKeyFile) {
  // The file holds 24 key characters and a line end; the line end must not count as part of the
  // key.
  WriteKey("abcdefghijklmnopqrstuvwx\n", 0600);
  std::string plain;
  ASSERT_TRUE(DecryptString(kTraderCipher, plain));
  EXPECT_EQ(plain, "Trader secret 0042");
}

TEST_F(DefaultKey, MissingUnsafeOrMalformedKeyFileIsRefusedWithWarning) {
  struct Case {
    const char* content;  // null: none; "fifo": an owner-only FIFO, refused without waiting
    mode_t mode;
  };
  // In order: no file, a good key that others may read, a key of 23 characters instead of 24, and
  // a FIFO.
  for (const Case& c : {Case{nullptr, 0600}, Case{"abcdefghijklmnopqrstuvwx\n", 0644},
                        Case{"abcdefghijklmnopqrstuvw\n", 0600}, Case{"fifo", 0600}}) {
    // Clears what the previous case left. Without this, mkfifo would fail because the path already
    // exists.
    std::filesystem::remove(m_file);
    const bool fifo = c.content != nullptr && std::string(c.content) == "fifo";
    if (fifo) {
      ASSERT_EQ(::mkfifo(m_file.c_str(), c.mode), 0);
    }
    // WriteKey also sets the path. The cases that do not call it must set it themselves, so that
    // the refusal is due to the file and not to a missing setting.
    if (c.content != nullptr && !fifo)
      WriteKey(c.content, c.mode);
    else
      m_settings.Set(kx_core_ns::kDecryptionKeyFileSetting, m_file.string());
    LogCapture log;
    std::string plain;
    EXPECT_FALSE(DecryptString(kTraderCipher, plain));
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(log.Count(kWarningId), 1u);
  }
}

}  // namespace
