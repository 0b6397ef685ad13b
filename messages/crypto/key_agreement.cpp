// The process-wide key-agreement session: start-up from the parameter file, received parameters
// written back, and the decryption of encrypted-field packets and of encrypted-data blocks.
#include "messages/crypto/key_agreement.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>

#include "core/log/logger.h"
#include "core/sys/critical_section_lock.h"
#include "core/sys/environment.h"
#include "core/sys/kx_critical_section.h"
#include "messages/crypto/dh_session.h"
#include "messages/crypto/encrypted_data.h"
#include "messages/crypto/use_enhanced_dh_param.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "stream/stream_exceptions.h"

namespace kx_core_ns {
namespace {

using kx_coreutils_ns::CriticalSectionLock;
using kx_coreutils_ns::KXCriticalSection;

// Keeps one key-agreement session for the process and deciphers with it what clients send. DHInit
// builds a session from the parameter file and publishes it only once it has a key pair; the query
// functions and DHDecrypt then use it under the DH lock. DHWriteParameterFile changes the file
// alone, so a new group takes effect at the next DHInit. EncryptedData::Decrypt wraps DHDecrypt
// for a list of packets, turning a malformed one into a plain failure.
constexpr uint32_t kIdNoParamFile = 10004000;
constexpr uint32_t kIdInitFailed = 10004001;
constexpr uint32_t kIdWriteBadName = 10004011;
constexpr uint32_t kIdWriteFailed = 10004012;
constexpr uint32_t kIdChecksum = 10004014;
constexpr uint32_t kIdDecryptError = 10004015;
constexpr uint32_t kIdNoDecryption = 10004016;
constexpr uint32_t kIdTooMuchData = 10004017;
constexpr uint32_t kIdWriteRefused = 10004018;
constexpr uint32_t kIdMalformedPacket = 10004019;
constexpr uint32_t kIdShortForm = 10004020;

// The program whose quiet start-up and decryptions log nothing.
constexpr const char* kClientModuleName = "ZEMBRIX.EXE";

// The locks are always taken in this order: the decrypt lock, then the DH lock.
KXCriticalSection& DecryptLock() {
  static KXCriticalSection section(3000);
  return section;
}

KXCriticalSection& DHLock() {
  static KXCriticalSection section(3000);
  return section;
}

// Guarded by the DH lock.
std::unique_ptr<DHSession> g_session;
bool g_clientModule = false;
std::atomic<bool> g_quiet{false};

__attribute__((format(printf, 2, 3))) void Warn(uint32_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kx_log::GetDefaultLogger().LogV(format, args, kx_log::kSeverityWarning, id);
  va_end(args);
}

bool IsClientModule() {
  std::string path;
  if (!kx_coreutils_ns::SysGetModulePath(path)) return false;
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.find(kClientModuleName) != std::string::npos;
}

bool Silenced() { return g_quiet.load() && g_clientModule; }

[[noreturn]] void RefusePacket(const char* why) {
  throw kx_stream_ns::StreamUnderflow(std::string("encrypted-field packet refused: ") + why);
}

// Reads the packet's fields front to back; nothing past its end is ever read.
class PacketReader {
 public:
  explicit PacketReader(const std::string& packet)
      : m_bytes(reinterpret_cast<const uint8_t*>(packet.data())), m_left(packet.size()) {}

  // Built by shifts, so the result does not depend on the host's byte order: the bytes 10 01 00 00
  // (hexadecimal) give 272.
  uint32_t Word() {
    const uint8_t* p = Take(4);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  const uint8_t* Take(size_t n) {
    // Comparing with the bytes left, not advancing the pointer first, keeps a huge length from
    // wrapping: with 10 bytes left, 4294967295 is refused and nothing moves.
    if (n > m_left) RefusePacket("its lengths run past its end");
    const uint8_t* p = m_bytes;
    m_bytes += n;
    m_left -= n;
    return p;
  }

 private:
  const uint8_t* m_bytes;
  size_t m_left;
};

// True when the file is a regular file that holds exactly these bytes.
bool FileHolds(const std::string& path, const std::string& bytes) {
  std::string held;
  // The size limit is the length of the bytes compared, so a longer file counts as different
  // without being read.
  return kx_platform_ns::ReadRegularFile(path, bytes.size(), held) ==
             kx_platform_ns::RegularFileRead::kRead &&
         held == bytes;
}

}  // namespace

std::string DHParameterFilePath() {
  const char* directory = kx_coreutils_ns::GetDatfileDir();
  if (directory == nullptr || *directory == '\0') return {};
  // No separator is added, so the directory must already end with one.
  return std::string(directory) + kDHParamFileName;
}

int DHInit(bool quiet) {
  g_quiet = quiet;
  CriticalSectionLock lock(DHLock());
  // The old session goes before anything can fail: after an unsuccessful call there is no session,
  // not a stale one.
  g_session.reset();
  const std::string path = DHParameterFilePath();
  if (path.empty()) {
    Warn(kIdNoParamFile, "DHInit failed; couldn't get param file");
    return 0;
  }
  // Must be set before the Silenced() test below, which depends on it.
  g_clientModule = IsClientModule();
  auto session = std::make_unique<DHSession>();
  // The key pair needs parsed parameters, and stopping at the first failure keeps its reason in
  // Error() for the log.
  if (session->LoadParameters(path) == 0 && session->GenerateKeyPair() == 0) {
    g_session = std::move(session);
    return 1;
  }
  if (!Silenced()) Warn(kIdInitFailed, "DHInit failed; error=%s", session->Error().c_str());
  return 0;
}

bool DHCheckParameterSetting() {
  if (GetUseEnhancedDHParam().IsEnabled()) return true;
  kx_log::GetDefaultLogger().Log(
      kx_log::kSeverityError, kIdShortForm,
      "Key-exchange parameters cannot be sent to peers in the short form: every group of 1024 "
      "bits or more takes more than its 256 bytes; set %s to true on every server",
      kUseEnhancedDHParamKey);
  return false;
}

bool DHHasParameters() {
  CriticalSectionLock lock(DHLock());
  return g_session && !g_session->Parameters().empty();
}

bool DHGetPublicParameters(std::string& parameters, std::string& publicKey) {
  CriticalSectionLock lock(DHLock());
  if (!g_session) return false;
  // Both values are copied under one hold of the lock, so they belong to the same session even if
  // DHInit replaces it right afterwards.
  parameters = g_session->Parameters();
  const auto& key = g_session->PublicKey();
  publicKey.assign(reinterpret_cast<const char*>(key.data()), key.size());
  return true;
}

int DHWriteParameterFile(const void* bytes, size_t count) {
  const std::string path = DHParameterFilePath();
  if (path.empty()) {
    Warn(kIdWriteBadName, "DHWriteParameterFile failed: invalid filename");
    return 0;
  }
  // A null pointer becomes empty text whatever the count says, and the check below refuses that
  // because it does not decode as a group.
  const std::string parameters(bytes ? static_cast<const char*>(bytes) : "", bytes ? count : 0);
  std::string error;
  if (!DHSession::CheckParameters(parameters, error)) {
    Warn(kIdWriteRefused, "DHWriteParameterFile refused: %s", error.c_str());
    return 0;
  }
  if (FileHolds(path, parameters)) return 1;
  if (!kx_platform_ns::ReplaceFileAtomically(path, parameters)) {
    Warn(kIdWriteFailed, "DHWriteParameterFile failed: fopen errno=%d", errno);
    return 0;
  }
  return 1;
}

int DHDecrypt(const std::string& packet, void* buffer, int32_t& capacity) {
  CriticalSectionLock lock(DHLock());
  // Zero for a null buffer or a capacity of 0 or less, so the clearing and the copy below never
  // touch such a buffer; only an empty result fits then.
  const size_t room = buffer && capacity > 0 ? static_cast<size_t>(capacity) : 0;
  if (room) std::memset(buffer, 0, room);

  PacketReader reader(packet);
  const auto checksum = static_cast<int32_t>(reader.Word());
  // The sum covers the parameters and the public key, so a packet made for another key pair is
  // normally turned away here, before any agreement is tried.
  if (checksum != (g_session ? g_session->Checksum() : 0)) {
    Warn(kIdChecksum, "DHDecrypt failed; checksum failed");
    return 0;
  }
  const uint32_t publicLength = reader.Word();
  if (publicLength > DHSession::kMaxPublicKeyBytes) RefusePacket("public value too long");
  const uint8_t* publicValue = reader.Take(publicLength);
  const uint32_t dataLength = reader.Word();
  // With L = 128 and N = 40 the packet takes 4 + 4 + 128 + 4 + 40 = 180 bytes; bytes after that
  // are ignored.
  const uint8_t* data = reader.Take(dataLength);

  const uint8_t* result = data;
  size_t resultLength = dataLength;
  // When this does not hold, as with L = 0, the data is passed on as it came, and the call can
  // still return 1 after the warning.
  if (g_session && publicLength != 0 && !g_session->Parameters().empty() &&
      !g_session->PublicKey().empty()) {
    // Decrypt must not run after a failed Agree: the session may still be in the agreed state from
    // an earlier packet and would use that packet's value.
    if (g_session->Agree(publicValue, publicLength) != 0 ||
        g_session->Decrypt(data, dataLength) != 0) {
      if (!Silenced())
        Warn(kIdDecryptError, "DHDecrypt failed; error=%s", g_session->Error().c_str());
      return 0;
    }
    result = g_session->Plaintext().data();
    resultLength = g_session->Plaintext().size();
  } else if (!Silenced()) {
    Warn(kIdNoDecryption, "DHDecrypt failed; no decryption performed");
  }

  // Set even when the result does not fit, so the caller learns the size needed: room for 16 and a
  // result of 24 give capacity 24, a return of 0 and a buffer still zeroed. The clamp keeps the
  // cast from going negative.
  capacity = static_cast<int32_t>(
      std::min<size_t>(resultLength, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  const bool fits = resultLength <= room;
  // The copy has to come before the wipe, as result may point into the session's plaintext.
  if (fits && resultLength) std::memcpy(buffer, result, resultLength);
  // The plaintext lives on only in the caller's buffer.
  if (g_session) g_session->WipePlaintext();
  if (!fits) {
    Warn(kIdTooMuchData, "DHDecrypt failed; too much data");
    return 0;
  }
  return 1;
}

bool EncryptedData::Decrypt(void* buffer, int32_t& capacity) {
  if (m_encryptedData.empty()) return false;
  const std::string block = m_encryptedData.front();
  CriticalSectionLock lock(DecryptLock());
  if (buffer == nullptr || capacity <= 0) return false;
  try {
    // On failure capacity may already hold the result's length, so a caller trying the same block
    // again must set it to the real buffer size.
    if (!DHDecrypt(block, buffer, capacity)) return false;
  } catch (const kx_stream_ns::StreamUnderflow& e) {
    // A client's malformed block fails like any other; DHDecrypt cleared the buffer first.
    if (!Silenced()) Warn(kIdMalformedPacket, "DHDecrypt failed; malformed packet: %s", e.what());
    return false;
  }
  m_encryptedData.erase(m_encryptedData.begin());
  return true;
}

}  // namespace kx_core_ns
