// Deciphers stored strings: Triple-DES (three-key EDE) in CBC mode with PKCS #7 padding.
// Without a caller key the default key is read from the key file named by the setting
// "Cofrax.Core.DecryptionKeyFile" (default /etc/norvale/decrypt.key), which must be a regular
// file that only its owner may read or write and hold exactly 24 characters on its first line.
#pragma once

#include <cstddef>
#include <string>

namespace kx_core_ns {

inline constexpr const char* kDecryptionKeyFileSetting = "Cofrax.Core.DecryptionKeyFile";
inline constexpr const char* kDefaultDecryptionKeyFile = "/etc/norvale/decrypt.key";

// Appends the plain text to `plain`. key/vector may be null (default key; key as vector);
// a length of 0 means "up to the terminating NUL" (1 for an empty text).
bool DecryptString(const std::string& cipher, std::string& plain, const char* key = nullptr,
                   const char* vector = nullptr, int keyLength = 0, int vectorLength = 0);

// Deciphers into `buffer`; `outLength` receives the full plain length. False when the plain
// text did not fit (only `capacity` bytes copied) or on failure (buffer untouched).
bool DecryptToBuffer(const unsigned char* cipher, size_t cipherLength, unsigned char* buffer,
                     size_t capacity, size_t& outLength, const char* key = nullptr,
                     const char* vector = nullptr, int keyLength = 0, int vectorLength = 0);

// Fills `size` bytes by repeating `source` (of `length` bytes) from its start.
void FillKeyBlock(unsigned char* block, size_t size, const unsigned char* source, size_t length);

}  // namespace kx_core_ns
