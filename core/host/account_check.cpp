// Operating-system account checks.
#include "core/host/account_check.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/hooks/core_log_hook.h"
#include "core/hooks/setting_seam.h"
#include "platform/pam_account.h"

namespace kx_core_ns {
namespace {

// Checks names and passwords through PAM and works out the days left on a password from shadow
// data. Lengths are tested before PAM or the shadow source is asked, and the PAM service name is
// read from the settings at every check, with a fixed name as fallback. SysGetPasswordDaysLeft
// supplies the source and today's day number, while PasswordDaysLeft does the arithmetic. The
// source is shared, and its lock covers its creation, use and replacement.
constexpr unsigned kLogonFailedId = 10000346;
constexpr unsigned kAccountInfoFailedId = 10000349;
constexpr size_t kExpiryNameCapacity = 128;
constexpr long kNeverExpires = 99999;

std::mutex g_sourceLock;
std::unique_ptr<kx_platform_ns::ShadowSource> g_source;

// strnlen stops at the capacity, so a text without a NUL is not read beyond it. With a capacity of
// 32, 31 characters pass and 32 fail.
bool FitsCapacity(const char* text, size_t capacity) {
  return text != nullptr && ::strnlen(text, capacity) < capacity;
}

}  // namespace

std::optional<SysLogonToken> SysLogonAccount(const char* account, const char* password,
                                             std::chrono::microseconds* refusalDelay) {
  // Cleared first, so a refusal made here before PAM is asked reports no delay instead of a value
  // left from an earlier call.
  if (refusalDelay != nullptr) *refusalDelay = std::chrono::microseconds(0);
  // Over-long texts are refused rather than cut, and an empty password never reaches PAM.
  if (!FitsCapacity(account, kAccountTextCapacity) || account[0] == '\0' ||
      !FitsCapacity(password, kAccountTextCapacity) || password[0] == '\0') {
    CoreLog(CoreLogTarget::Default, kSevInfo, kLogonFailedId, "LogonUser failed [%d]", EINVAL);
    return std::nullopt;
  }
  std::string service;
  if (!ReadStringSetting(kPamServiceSetting, service) || service.empty())
    service = kDefaultPamService;
  std::string secret(password);
  std::string text;
  const int rc = kx_platform_ns::PamCheckAccount(service, account, secret, text, refusalDelay);
  std::memset(secret.data(), 0, secret.size());
  if (rc != 0) {
    CoreLog(CoreLogTarget::Default, kSevInfo, kLogonFailedId, "LogonUser failed [%d]", rc);
    return std::nullopt;
  }
  return SysLogonToken{account};
}

bool SysValidateAccount(const char* account, const char* password,
                        std::chrono::microseconds* refusalDelay) {
  return SysLogonAccount(account, password, refusalDelay).has_value();
}

bool SysAccountKnown(const char* account) {
  if (!FitsCapacity(account, kAccountTextCapacity) || account[0] == '\0') return false;
  std::string service;
  if (!ReadStringSetting(kPamServiceSetting, service) || service.empty())
    service = kDefaultPamService;
  return kx_platform_ns::PamAccountKnown(service, account);
}

int PasswordDaysLeft(kx_platform_ns::ShadowSource& source, const std::string& account, long today) {
  kx_platform_ns::ShadowEntry entry;
  int error = 0;
  if (!source.Find(account, entry, error)) {
    CoreLog(CoreLogTarget::Default, kSevInfo, kAccountInfoFailedId, "NetUserGetInfo failed [%d]",
            error);
    return -1;
  }
  // A negative or very large maximum age means no expiry, and without a valid change date there is
  // nothing to count from. Both give -1, which stays distinct from 0 for an expired password.
  if (entry.maximumAge < 0 || entry.maximumAge >= kNeverExpires || entry.lastChange < 0) return -1;
  // All three are day numbers or day counts: changed on day 17000 with a maximum age of 90, day
  // 17050 gives 40, and day 17100 gives -10, reported as 0.
  const long days = entry.lastChange + entry.maximumAge - today;
  return days < 0 ? 0 : static_cast<int>(days);
}

int SysGetPasswordDaysLeft(const char* account) {
  if (!FitsCapacity(account, kExpiryNameCapacity) || account[0] == '\0') return -1;
  // Held through the lookup and not just the creation: SetShadowSource hands the old source to its
  // caller, who may destroy it while a query still uses the reference.
  std::lock_guard<std::mutex> lock(g_sourceLock);
  if (!g_source) g_source = kx_platform_ns::MakeSystemShadowSource();
  return PasswordDaysLeft(*g_source, account, static_cast<long>(std::time(nullptr) / 86400));
}

std::unique_ptr<kx_platform_ns::ShadowSource> SetShadowSource(
    std::unique_ptr<kx_platform_ns::ShadowSource> source) {
  std::lock_guard<std::mutex> lock(g_sourceLock);
  // After the swap the parameter owns the former source, which is returned. That is null if no
  // query has created the system source yet; installing null makes the next query create it.
  std::swap(g_source, source);
  return source;
}

}  // namespace kx_core_ns
