// Pools a daemon of the same prefix left behind when it was killed: found by name among the
// shared-memory objects and removed once the daemon whose process id bank 0 records has gone.
#pragma once

#include <string>
#include <vector>

namespace kxmd {

// Removes every pool named "<prefix>_<pid>_<run>" whose creator no longer runs, with its banks,
// and banks of such names whose bank 0 is gone; the names of the pools removed. `directory` is
// where the system keeps its shared-memory objects.
std::vector<std::string> RemoveStalePools(const std::string& prefix,
                                          const std::string& directory = "/dev/shm");

}  // namespace kxmd
