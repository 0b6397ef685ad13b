// The key-agreement session: parameter parsing, key pair, agreement and decryption over Crypto++.
#include "messages/crypto/dh_session.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <unistd.h>

#include "platform/regular_file.h"

namespace kx_core_ns {
namespace {

constexpr unsigned kValidationLevel = 2;
constexpr unsigned kMinModulusBits = 1024;
constexpr size_t kKeyBytes = 24;
constexpr size_t kVectorBytes = 8;

// Hexadecimal text (other characters skipped) decoded as DER group parameters: a SEQUENCE of
// p and g, or of p, q and g. Throws CryptoPP::BERDecodeErr for bad encodings and other
// CryptoPP::Exceptions for values the group cannot take (an even modulus).
std::unique_ptr<CryptoPP::DH> DecodeDomain(const std::string& text) {
  CryptoPP::ByteQueue der;
  CryptoPP::StringSource(text, true, new CryptoPP::HexDecoder(new CryptoPP::Redirector(der)));
  auto domain = std::make_unique<CryptoPP::DH>();
  domain->AccessGroupParameters().BERDecode(der);
  return domain;
}

uint32_t SignedByteSum(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int8_t>(bytes[i]));
  return sum;
}

}  // namespace

int32_t DHChecksum(const std::string& parameters, const uint8_t* publicKey, size_t length) {
  const uint32_t sum =
      SignedByteSum(reinterpret_cast<const uint8_t*>(parameters.data()), parameters.size()) +
      SignedByteSum(publicKey, length);
  return static_cast<int32_t>(sum);
}

int32_t DHSession::Checksum() const {
  return DHChecksum(m_parameters, m_publicKey.data(), m_publicKey.size());
}

int DHSession::LoadParameters(const std::string& path) {
  // Nothing larger than the key-exchange messages carry is a parameter file: a larger file (or
  // a FIFO in its place) is refused before it is read.
  using kx_platform_ns::RegularFileRead;
  m_parameters.clear();
  const RegularFileRead result =
      kx_platform_ns::ReadRegularFile(path, kMaxParameterBytes, m_parameters);
  if (result == RegularFileRead::kNotOpened) return Fail("can't access pg_file", -1);
  if (result != RegularFileRead::kRead)
    return Fail(("refused " + path + ": " + kx_platform_ns::RegularFileReadText(result)).c_str(),
                -1);
  return ParseParameters();
}

int DHSession::ParseParameters() {
  m_domain.reset();
  m_state = kNoParameters;
  try {
    m_domain = DecodeDomain(m_parameters);
  } catch (const CryptoPP::Exception& e) {
    m_error = e.what();
    return -1;
  }
  m_state = kParsed;
  return 0;
}

int DHSession::GenerateKeyPair() {
  if (m_state == kNoParameters || !m_domain) return Fail("invalid state", -3);
  CryptoPP::AutoSeededRandomPool random;
  if (!m_domain->GetGroupParameters().Validate(random, kValidationLevel))
    return Fail("ValidateDomainParameters failed", -1);
  // What the key-exchange messages cannot carry is never handed out.
  if (m_parameters.size() > kMaxParameterBytes || m_domain->PublicKeyLength() > kMaxPublicKeyBytes)
    return Fail("parameters too large for the key-exchange messages", -1);
  m_privateKey.CleanNew(m_domain->PrivateKeyLength());
  m_publicKey.CleanNew(m_domain->PublicKeyLength());
  m_peerPublicValue.CleanNew(m_domain->PublicKeyLength());
  m_agreedValue.CleanNew(m_domain->AgreedValueLength());
  if (m_agreedValue.size() < kMinAgreedBytes) return Fail("not enough data", -2);
  m_domain->GenerateKeyPair(random, m_privateKey, m_publicKey);
  m_state = kKeyPair;
  return 0;
}

int DHSession::UsePrivateKey(const uint8_t* key, size_t length) {
  if (m_state < kKeyPair) return Fail("invalid state", -3);
  if (!key || length != m_privateKey.size()) return Fail("invalid input", -1);
  m_privateKey.Assign(key, length);
  // The public value is g to the private exponent: no randomness is drawn.
  m_domain->GeneratePublicKey(CryptoPP::NullRNG(), m_privateKey, m_publicKey);
  return 0;
}

int DHSession::Agree(const uint8_t* publicValue, size_t length) {
  if (m_state < kKeyPair) return Fail("invalid state", -3);
  if (!publicValue || length != m_publicKey.size()) return Fail("invalid input", -1);
  m_peerPublicValue.Assign(publicValue, length);
  bool agreed = false;
  try {
    agreed = m_domain->Agree(m_agreedValue, m_privateKey, m_peerPublicValue, true);
  } catch (const CryptoPP::Exception&) {
    agreed = false;
  }
  if (!agreed) return Fail("Agree failed", -2);
  m_state = kAgreed;
  return 0;
}

int DHSession::Decrypt(const uint8_t* data, size_t length) {
  WipePlaintext();
  if (!data) return Fail("invalid input", -1);
  if (m_state != kAgreed) return Fail("not ready", -2);
  try {
    // Key and vector are the agreed value's first 32 bytes as they stand (no hashing): the
    // clients derive them so.
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Decryption cipher;
    cipher.SetKeyWithIV(m_agreedValue.data(), kKeyBytes, m_agreedValue.data() + kKeyBytes,
                        kVectorBytes);
    CryptoPP::SecByteBlock out(length);
    CryptoPP::ArraySink sink(out.data(), out.size());
    CryptoPP::StreamTransformationFilter filter(cipher, new CryptoPP::Redirector(sink));
    filter.Put(data, length);
    filter.MessageEnd();
    m_plaintext.Assign(out.data(), static_cast<size_t>(sink.TotalPutLength()));
  } catch (const CryptoPP::Exception& e) {
    m_error = e.what();
    return -1;
  }
  return 0;
}

bool DHSession::CheckParameters(const std::string& parameters, std::string& error) {
  if (parameters.size() > kMaxParameterBytes) {
    error = "parameters too large for the key-exchange messages";
    return false;
  }
  std::unique_ptr<CryptoPP::DH> domain;
  try {
    domain = DecodeDomain(parameters);
    CryptoPP::AutoSeededRandomPool random;
    if (!domain->GetGroupParameters().Validate(random, kValidationLevel)) {
      error = "ValidateDomainParameters failed";
      return false;
    }
  } catch (const CryptoPP::Exception& e) {
    error = e.what();
    return false;
  }
  if (domain->GetGroupParameters().GetModulus().BitCount() < kMinModulusBits) {
    error = "modulus shorter than 1024 bits";
    return false;
  }
  if (domain->PublicKeyLength() > kMaxPublicKeyBytes) {
    error = "parameters too large for the key-exchange messages";
    return false;
  }
  return true;
}

}  // namespace kx_core_ns
