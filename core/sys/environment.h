// Where the program finds itself and its data: the environment name, the standard log, data and
// configuration directories (from settings, else created beside the program), the module's path
// and names, the application type, and environment-text helpers.
#pragma once

#include <cstddef>
#include <string>

namespace kx_coreutils_ns {

inline constexpr const char* kEnvironmentSetting = "Cofrax.Core.Velm.Environment";
inline constexpr const char* kLogfileDirSetting = "Cofrax.Core.LogfileDir";
inline constexpr const char* kDatfileDirSetting = "Cofrax.Core.DatfileDir";
inline constexpr const char* kVelmConfigDirSetting = "Cofrax.Core.Velm.ConfigDir";
inline constexpr const char* kConfigDirSetting = "Cofrax.Core.ConfigDir";
inline constexpr size_t kDirectoryCapacity = 260;
inline constexpr size_t kModuleNameCapacity = 128;
inline constexpr size_t kExpandCapacity = 512;

// The environment setting in upper case, with its terminator, into the buffer. False (buffer
// untouched) when the setting cannot be read or does not fit.
bool GetEnvironmentName(char* buffer, size_t size);
// In the "SIM" environment: the value of KX_SIM_DATE (empty when unset) and true when it is set.
// False otherwise, and for a value that does not fit.
bool GetSimulatedDateText(char* buffer, size_t size = 32);

// Each ends with a separator. A directory that cannot be set up is a critical error.
const char* GetLogfileDir();
const char* GetDatfileDir();
const char* GetVelmConfigDir();
const char* GetConfigDir();
// Forgets the resolved directories (for tests and reloads).
void ResetDirectoryCache();

bool SysGetModulePath(std::string& path);
std::string SysGetModuleDirectory();
std::string SysGetModuleBaseName();
int SysSetModuleName(const char* name);
int SysSetModuleName(int ignored, const char* name);
std::string SysGetModuleName();
// Windows priority class numbers (idle 0x40 ... realtime 0x100), mapped onto nice values.
bool SysSetPriorityClass(unsigned priorityClass);
void SetApplicationType(const int* code);
int* GetApplicationType();
int GetProcessIdCached();

// Copies the variable's value into the buffer (zero-filled after it) and returns 1; an unset
// variable, or a value without room for its terminator, gives an empty buffer and 0.
int SysGetEnv(const char* name, char* buffer, size_t length);
// At most length-1 characters, always terminated; -1 when the text was cut.
int SysFormat(char* buffer, size_t length, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// %NAME% references replaced by the variables' values (unset ones are kept as written); empty
// when the result would need more than 511 characters.
std::string SysExpandEnvironmentStrings(const std::string& text);
int RoundHalfUp(double value);

}  // namespace kx_coreutils_ns
