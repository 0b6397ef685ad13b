// The lock of the login service's shared tables: the locked accounts, the e-mail alert settings
// and their files. The receive-loop thread holds it while it applies peer messages and writes the
// files; login threads hold it for each read or change of the locked-account counts.
#pragma once

#include "core/sys/kx_critical_section.h"

namespace kx_core_ns {

kx_coreutils_ns::KXCriticalSection& LoginServiceLock();

}  // namespace kx_core_ns
