// Checks an account's name and password through PAM under a given service name.
#include "platform/pam_account.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

namespace kx_platform_ns {
namespace {

struct Credentials {
  const std::string* user;
  const std::string* password;
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  for (int i = 0; i < count; ++i) {
    const std::string* answer = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      answer = credentials->password;
    else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
      answer = credentials->user;
    if (answer == nullptr) continue;  // informational and error texts need no answer
    replies[i].resp = ::strdup(answer->c_str());
    if (replies[i].resp == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          std::memset(replies[j].resp, 0, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

int PamCheckAccount(const std::string& service, const std::string& user,
                    const std::string& password, std::string& text) {
  Credentials credentials{&user, &password};
  const pam_conv conversation{&Converse, &credentials};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  if (rc != PAM_SUCCESS) {
    text = ::pam_strerror(handle, rc);
    if (handle != nullptr) ::pam_end(handle, rc);
    return rc;
  }
  rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  text = ::pam_strerror(handle, rc);
  ::pam_end(handle, rc);
  return rc;
}

bool PamAccountKnown(const std::string& service, const std::string& user) {
  // No conversation. Known only when the account check admits the account, perhaps with an
  // expired password or account: an error of the check (a service or module missing, a module
  // asking for input) names no real account.
  const pam_conv conversation{[](int, const pam_message**, pam_response**, void*) {
                                return static_cast<int>(PAM_CONV_ERR);
                              },
                              nullptr};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT);
  if (handle != nullptr) ::pam_end(handle, rc);
  return rc == PAM_SUCCESS || rc == PAM_NEW_AUTHTOK_REQD || rc == PAM_ACCT_EXPIRED;
}

}  // namespace kx_platform_ns
