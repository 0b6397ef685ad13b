// The server's key agreement: one process-wide DHSession behind the DH lock, made from the
// parameter file "KXDHParam.dat" in the data directory, which deciphers the fields that clients
// encipher for the server. Functions return 1 (or true) on success and 0 otherwise, and log why.
//
// Encrypted-field packet, integers 4 bytes little-endian:
//   checksum (DHSession::Checksum, 0 without a session) | L | client public value (L bytes) |
//   N | data (N bytes: DES-EDE3-CBC ciphertext when L > 0, else the field itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_core_ns {

inline constexpr const char* kDHParamFileName = "KXDHParam.dat";

// Replaces the session with one made from the parameter file; 1 when a session with a key pair
// exists afterwards. With quiet set, a process whose program is the client module logs nothing.
int DHInit(bool quiet);
// For the server's start-up: false, with one ERROR logged, when the key-exchange setting is off,
// as the short form carries only the first 256 bytes of the parameters and every group the
// server accepts (1024 bits or more) takes more, so peers could never receive them.
bool DHCheckParameterSetting();
// True when a session exists and holds parameter bytes.
bool DHHasParameters();
// Replaces the parameter file with received parameter bytes once they decode as a valid group
// of at least 1024 bits that the key-exchange messages can carry. Identical bytes leave the file
// as it is. The caller runs DHInit afterwards to use them.
int DHWriteParameterFile(const void* bytes, size_t count);
// Deciphers one packet into buffer (cleared over capacity first). capacity: in the buffer size,
// out the data length. A packet whose lengths run past its bytes, or whose public value is longer
// than 128 bytes, raises StreamUnderflow.
int DHDecrypt(const std::string& packet, void* buffer, int32_t& capacity);
// Copies of the session's parameter bytes and public key; false without a session.
bool DHGetPublicParameters(std::string& parameters, std::string& publicKey);
// The data directory followed by the file name; empty when the directory is unknown.
std::string DHParameterFilePath();

}  // namespace kx_core_ns
