// Exchange-trader account and its list: named forms.
#include "messages/server/account.h"
#include "stream/payload_copy.h"

namespace kx_core_ns {
namespace {

// Registers the account and its list under their class codes during static initialization, and
// gives an account its named form: the base part first, then the fields in kMembers order, with
// the same calls serving writing and reading.
const kx_stream_ns::StreamableRegistration<Account> kRegisterAccount(Account::kClassCode,
                                                                     "Account");
const kx_stream_ns::StreamableRegistration<SAR_Account> kRegisterAccountList(
    SAR_Account::kClassCode, "SAR_Account");
const kx_core_ns::PayloadCopyRegistration<SAR_Account> kCopyAccountList(SAR_Account::kClassCode);

}  // namespace

kx_stream_ns::ObjectStream& Account::Stream(ObjectStream& s, int insert) {
  CoreClass::Stream(s, insert);
  StreamMembers(s, insert, *this, kMembers);
  return s;
}

}  // namespace kx_core_ns
