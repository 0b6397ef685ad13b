// Lock files for machine-wide named mutexes: one file per name in the lock directory, locked
// with flock. The kernel drops the lock when the holder's descriptor goes (also when the
// holding process dies).
#pragma once

#include <cstdint>
#include <string>

namespace kx_platform_ns {

// KX_LOCK_DIR, or "/run/norvale" when unset or empty.
std::string LockDirectory();

// The lock file path of a mutex name: "Global\\" and "Local\\" prefixes dropped, every
// character other than letters, digits, '.', '_' and '-' replaced by '_', ".lock" appended.
// Empty when the name is empty.
std::string LockFilePath(const std::string& name);

// Opens (creating the directory and file when missing) the lock file of name; a created file
// gets exactly mode (applied with fchmod). Returns the descriptor, or -1 with the system's
// error text in *errorText.
[[nodiscard]] int OpenLockFile(const std::string& name, unsigned mode, std::string* errorText);

enum class LockFileResult { kLocked, kBusy, kFailed };

// Exclusive lock on fd; without wait it returns kBusy when another holder has it.
LockFileResult LockFileExclusive(int fd, bool wait);
void UnlockFile(int fd);

// True while path still names the file open on fd. A holder that locked a file which was
// removed meanwhile must reopen the path and lock again.
[[nodiscard]] bool LockFileIsCurrent(int fd, const std::string& path);

// Closes fd; when no other process holds or waits for the lock, the file is removed first, so
// lock files do not pile up. Safe with LockFileIsCurrent: a process still holding the old
// descriptor finds the file gone when it locks, and reopens.
void CloseLockFile(int fd, const std::string& path);

}  // namespace kx_platform_ns
