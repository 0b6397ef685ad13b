// Test helpers of the key agreement: a configuration directory whose data directory holds the
// parameter file, the committed test groups, and the client side that builds encrypted-field
// packets for the server's public value.
#pragma once

#include <cryptopp/des.h>
#include <cryptopp/dh.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/cofrax_api.h"
#include "config/test/cofrax_fixture.h"
#include "core/sys/environment.h"
#include "messages/crypto/dh_session.h"
#include "messages/crypto/key_agreement.h"
#include "messages/crypto/use_enhanced_dh_param.h"

namespace kx_dh_test {

namespace fs = std::filesystem;

// The committed groups, made once with openssl and kept as hexadecimal DER text.
inline std::string Group(const char* name) {
  return cofrax_test::ReadText(fs::path(KX_MESSAGES_TEST_DATA) / name);
}
inline std::string Group1024() { return Group("dh1024_params.hex"); }

// A configuration directory whose "Cofrax.Core.DatfileDir" is a data directory of its own, and
// whose key-exchange setting is `enhanced` (absent when null).
class DHConfig {
 public:
  explicit DHConfig(const char* enhanced = nullptr) {
    fs::create_directories(DataDir());
    m_dir.WriteLocal(cofrax_test::LocalText(""));
    SetEnhanced(enhanced);
  }
  // Rewrites the configuration with the key-exchange setting `enhanced` (absent when null) and
  // makes the next use read it.
  void SetEnhanced(const char* enhanced) {
    std::string declarations =
        cofrax_test::Decl("Cofrax.Core.DatfileDir", "string", "local") +
        cofrax_test::Decl(kx_core_ns::kUseEnhancedDHParamKey, "bool", "local", "false");
    std::string values = cofrax_test::Value("Cofrax.Core.DatfileDir", DataDir().string());
    if (enhanced) values += cofrax_test::Value(kx_core_ns::kUseEnhancedDHParamKey, enhanced);
    m_dir.WriteMain(cofrax_test::MainText(declarations, values));
    BriskoNS::CofraxApi api(0);
    EXPECT_TRUE(api.Reload());
    kx_coreutils_ns::ResetDirectoryCache();
    kx_core_ns::ResetUseEnhancedDHParam();
  }
  ~DHConfig() {
    kx_coreutils_ns::ResetDirectoryCache();
    kx_core_ns::ResetUseEnhancedDHParam();
  }

  fs::path DataDir() const { return m_dir.Dir().parent_path() / "data"; }
  fs::path ParamFile() const { return DataDir() / kx_core_ns::kDHParamFileName; }
  void WriteParamFile(const std::string& text) const { cofrax_test::WriteText(ParamFile(), text); }

 private:
  cofrax_test::CofraxDir m_dir;
};

inline std::string LE32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The packet checksum worked out apart from the server's code: every byte counted as a signed
// byte, so one above 0x7F counts 256 less than its unsigned value.
inline int32_t HandChecksum(const std::string& bytes) {
  int64_t sum = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    sum += byte >= 0x80 ? int64_t{byte} - 256 : int64_t{byte};
  }
  return static_cast<int32_t>(sum);
}

// A packet from its parts: checksum, public value and data, each length written as it is.
inline std::string Packet(int32_t checksum, const std::string& publicValue,
                          const std::string& data) {
  return LE32(static_cast<uint32_t>(checksum)) + LE32(static_cast<uint32_t>(publicValue.size())) +
         publicValue + LE32(static_cast<uint32_t>(data.size())) + data;
}

// The client's side: takes the server's parameter bytes and public key as a key-exchange reply
// carries them, makes its own key pair in that group and enciphers fields for the server.
class DHClient {
 public:
  DHClient(std::string parameters, std::string serverPublic)
      : m_parameters(std::move(parameters)), m_serverPublic(std::move(serverPublic)) {
    CryptoPP::ByteQueue der;
    CryptoPP::StringSource(m_parameters, true,
                           new CryptoPP::HexDecoder(new CryptoPP::Redirector(der)));
    m_domain.AccessGroupParameters().BERDecode(der);
  }
  // From the session that DHInit made.
  static DHClient ForServer() {
    std::string parameters, publicKey;
    EXPECT_TRUE(kx_core_ns::DHGetPublicParameters(parameters, publicKey));
    return DHClient(parameters, publicKey);
  }

  int32_t Checksum() const { return HandChecksum(m_parameters + m_serverPublic); }
  // A fresh key pair per field, as clients do.
  std::string Encrypt(const std::string& field) {
    CryptoPP::SecByteBlock priv(m_domain.PrivateKeyLength());
    m_domain.GeneratePrivateKey(m_random, priv);
    return EncryptWith(priv.data(), field);
  }
  // With a given private value of the domain's private-key length.
  std::string EncryptWith(const uint8_t* privateKey, const std::string& field) {
    CryptoPP::SecByteBlock priv(privateKey, m_domain.PrivateKeyLength()),
        pub(m_domain.PublicKeyLength()), agreed(m_domain.AgreedValueLength());
    m_domain.GeneratePublicKey(m_random, priv, pub);
    EXPECT_TRUE(
        m_domain.Agree(agreed, priv, reinterpret_cast<const uint8_t*>(m_serverPublic.data())));
    m_keyAndVector.assign(reinterpret_cast<const char*>(agreed.data()), 32);
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Encryption cipher;
    cipher.SetKeyWithIV(agreed.data(), 24, agreed.data() + 24, 8);
    std::string ciphertext;
    CryptoPP::StringSource(
        field, true,
        new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(ciphertext)));
    return Packet(Checksum(), std::string(reinterpret_cast<const char*>(pub.data()), pub.size()),
                  ciphertext);
  }
  size_t PublicLength() const { return m_domain.PublicKeyLength(); }
  // The DES-EDE3 key and CBC vector of the last field enciphered (agreed bytes 0 to 31).
  const std::string& LastKeyAndVector() const { return m_keyAndVector; }

 private:
  std::string m_parameters;
  std::string m_serverPublic;
  CryptoPP::DH m_domain;
  CryptoPP::AutoSeededRandomPool m_random;
  std::string m_keyAndVector;
};

}  // namespace kx_dh_test
