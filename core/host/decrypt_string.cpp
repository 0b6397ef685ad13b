// Deciphers stored strings: Triple-DES (three-key EDE) in CBC mode with PKCS #7 padding.
#include "core/host/decrypt_string.h"

#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"

namespace kx_core_ns {
namespace {

// Decrypts a stored string with Crypto++ in one pass. DecryptString takes the caller's key or the
// one LoadDefaultKey reads, stretches key and vector to the cipher's fixed sizes with
// FillKeyBlock, and hands over the plain text only once all of it has been deciphered. Failures
// such as an unusable key file or bad padding travel as exceptions to a single catch, which logs
// them and returns false. DecryptToBuffer adapts this to callers with a fixed buffer.
constexpr size_t kKeySize = 24;
constexpr size_t kVectorSize = 8;
constexpr unsigned kDecryptFailedId = 10000309;

// The bytes are overwritten before clear(), which by itself only resets the length and leaves them
// in memory.
void Wipe(std::string& s) {
  if (!s.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(s.data()), s.size());
  s.clear();
}

// Reads the default key into `key` (wiped by its owner); throws with the reason on failure.
void LoadDefaultKey(CryptoPP::SecByteBlock& key) {
  std::string path;
  if (!ReadStringSetting(kDecryptionKeyFileSetting, path) || path.empty())
    path = kDefaultDecryptionKeyFile;
  // Without blocking: a FIFO in the key file's place is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("no decryption key configured: cannot open " + path);
  struct stat st {};
  // The checks go to the open descriptor, not the path, so the file examined is the file read. The
  // mask covers all group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw std::runtime_error("decryption key file " + path +
                             " must be a regular file accessible to its owner only");
  }
  // Two bytes more than the key leave room for a CR LF line end and let an over-long line show
  // itself.
  CryptoPP::SecByteBlock raw(kKeySize + 2);
  size_t got = 0;
  // A read may deliver less than asked for, hence the loop. It ends at end of file or on an error,
  // and the length test below then decides.
  while (got < raw.size()) {
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // With 24 characters and CR LF, 26 bytes arrive, the newline is at index 25, and dropping the CR
  // leaves 24. A line of 30 characters has no newline within the 26 bytes, so the length stays 26
  // and is refused.
  size_t len = std::find(raw.data(), raw.data() + got, '\n') - raw.data();
  if (len > 0 && raw[len - 1] == '\r') --len;
  if (len != kKeySize)
    throw std::runtime_error("decryption key file " + path + " must hold 24 characters");
  key.Assign(raw.data(), kKeySize);
}

// The result is at least 1, which FillKeyBlock needs because it takes the index modulo this
// length. A negative length counts as not given.
size_t TextLength(const char* text, int length) {
  if (length > 0) return static_cast<size_t>(length);
  const size_t n = std::strlen(text);
  return n == 0 ? 1 : n;
}

}  // namespace

// The length must not be 0. Source "abc" fills 8 bytes as "abcabcab"; a source longer than the
// block is cut to its size.
void FillKeyBlock(unsigned char* block, size_t size, const unsigned char* source, size_t length) {
  for (size_t i = 0; i < size; ++i) block[i] = source[i % length];
}

bool DecryptString(const std::string& cipher, std::string& plain, const char* key,
                   const char* vector, int keyLength, int vectorLength) {
  CryptoPP::SecByteBlock keyBlock(kKeySize);
  CryptoPP::SecByteBlock vectorBlock(kVectorSize);
  std::string decrypted;
  try {
    CryptoPP::SecByteBlock defaultKey;
    const unsigned char* keySource;
    size_t keySourceLength;
    if (key == nullptr) {
      // defaultKey is declared outside this branch because keySource points into it until both
      // blocks are filled.
      LoadDefaultKey(defaultKey);
      keySource = defaultKey.data();
      keySourceLength = kKeySize;
    } else {
      keySource = reinterpret_cast<const unsigned char*>(key);
      keySourceLength = TextLength(key, keyLength);
    }
    FillKeyBlock(keyBlock.data(), kKeySize, keySource, keySourceLength);
    if (vector == nullptr) {
      FillKeyBlock(vectorBlock.data(), kVectorSize, keySource, keySourceLength);
    } else {
      FillKeyBlock(vectorBlock.data(), kVectorSize, reinterpret_cast<const unsigned char*>(vector),
                   TextLength(vector, vectorLength));
    }
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Decryption decryption;
    decryption.SetKeyWithIV(keyBlock.data(), kKeySize, vectorBlock.data(), kVectorSize);
    // The true argument pumps the whole input inside the constructor, so a padding error is thrown
    // here. The source owns the filter and the filter owns the sink, so neither is deleted by
    // hand.
    CryptoPP::StringSource source(
        cipher, true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(decrypted)));
  } catch (const std::exception& e) {
    Wipe(decrypted);
    CoreLog(CoreLogTarget::Default, kSevWarning, kDecryptFailedId,
            "CryptoPP::Decryption failed: exception=%s", e.what());
    return false;
  }
  // Appended only after success, so a failure leaves the caller's string as it was.
  plain.append(decrypted);
  Wipe(decrypted);
  return true;
}

bool DecryptToBuffer(const unsigned char* cipher, size_t cipherLength, unsigned char* buffer,
                     size_t capacity, size_t& outLength, const char* key, const char* vector,
                     int keyLength, int vectorLength) {
  const std::string cipherText(reinterpret_cast<const char*>(cipher), cipherLength);
  std::string plain;
  if (!DecryptString(cipherText, plain, key, vector, keyLength, vectorLength)) return false;
  // Set before the copy and to the full length: 20 plain bytes with a capacity of 8 copy 8, report
  // 20 and return false. A failed decryption returns earlier and leaves outLength alone.
  outLength = plain.size();
  const size_t n = std::min(capacity, plain.size());
  if (n > 0) std::memcpy(buffer, plain.data(), n);
  const bool fitted = n == plain.size();
  Wipe(plain);
  return fitted;
}

}  // namespace kx_core_ns
