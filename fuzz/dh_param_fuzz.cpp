// Decodes arbitrary bytes as key-exchange parameters, both as a peer sends them (message 18551,
// checked before they replace the file) and as the server reads its "KXDHParam.dat". Parameters
// the check accepts must load and give a key pair, as the server does with them next.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_directory.h"
#include "messages/crypto/dh_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx_fuzz::FuzzDirectory directory(std::filesystem::temp_directory_path().string(),
                                          "kx_dh_param_fuzz");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = directory.Path() + "KXDHParam.dat";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  kx_core_ns::DHSession fromFile;
  const bool loaded = fromFile.LoadParameters(path) == 0;
  std::string error;
  if (kx_core_ns::DHSession::CheckParameters(bytes, error)) {
    if (!loaded || fromFile.GenerateKeyPair() != 0) std::abort();
    if (fromFile.PublicKey().size() > kx_core_ns::DHSession::kMaxPublicKeyBytes) std::abort();
  }
  return 0;
}
