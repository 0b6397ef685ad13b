// DHSession: the server's Diffie-Hellman key agreement over one group: the parameter bytes as
// the parameter file holds them (hexadecimal text of the DER group parameters), the domain
// parsed from them, the server's key pair, the value agreed with a client's public value, and
// the Triple-DES decryption of the field the client enciphered under it.
#pragma once

#include <cryptopp/dh.h>
#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kx_core_ns {

class DHSession {
 public:
  enum State : int32_t { kNoParameters = 1, kParsed = 2, kKeyPair = 3, kAgreed = 4 };

  // The largest parameter text and public value that the key-exchange messages carry.
  static constexpr size_t kMaxParameterBytes = 512;
  static constexpr size_t kMaxPublicKeyBytes = 128;
  // DES-EDE3 key (24 bytes) and CBC vector (8 bytes) are taken from the agreed value.
  static constexpr size_t kMinAgreedBytes = 32;

  DHSession() = default;
  ~DHSession() { WipePlaintext(); }
  DHSession(const DHSession&) = delete;
  DHSession& operator=(const DHSession&) = delete;

  // Each returns 0 on success, else a negative code with the reason in Error().
  // Reads the whole file into the parameter bytes and parses them.
  int LoadParameters(const std::string& path);
  // Decodes the parameter bytes into the domain (state 2).
  int ParseParameters();
  // Validates the group and makes the key pair (state 3).
  int GenerateKeyPair();
  // Replaces the private key made by GenerateKeyPair with a given one of the same length and
  // derives the public key from it (state 3 or 4 stays): for known-answer tests.
  int UsePrivateKey(const uint8_t* key, size_t length);
  // Agrees with a client's public value of the public-key length (state 4).
  int Agree(const uint8_t* publicValue, size_t length);
  // Deciphers a field under the agreed value into Plaintext().
  int Decrypt(const uint8_t* data, size_t length);

  // Decodes and validates parameter bytes received from elsewhere without touching a session:
  // group validation at level 2, a modulus of at least 1024 bits, and a text and public value
  // that fit the key-exchange messages. False with the reason in `error`.
  static bool CheckParameters(const std::string& parameters, std::string& error);

  // The 32-bit sum of the parameter bytes and the public key, each byte taken as signed.
  int32_t Checksum() const;

  State GetState() const { return m_state; }
  const std::string& Parameters() const { return m_parameters; }
  const CryptoPP::SecByteBlock& PublicKey() const { return m_publicKey; }
  const CryptoPP::SecByteBlock& Plaintext() const { return m_plaintext; }
  // Zeroes and drops the last plaintext.
  void WipePlaintext() { m_plaintext.CleanNew(0); }
  const std::string& Error() const { return m_error; }

 private:
  int Fail(const char* error, int code) {
    m_error = error;
    return code;
  }

  State m_state = kNoParameters;
  std::string m_parameters;
  std::unique_ptr<CryptoPP::DH> m_domain;
  CryptoPP::SecByteBlock m_privateKey;
  CryptoPP::SecByteBlock m_publicKey;
  CryptoPP::SecByteBlock m_peerPublicValue;
  CryptoPP::SecByteBlock m_agreedValue;
  CryptoPP::SecByteBlock m_plaintext;
  std::string m_error;
};

// The checksum of a packet built for these parameters and public key.
int32_t DHChecksum(const std::string& parameters, const uint8_t* publicKey, size_t length);

}  // namespace kx_core_ns
