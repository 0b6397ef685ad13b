// Product-table files: one text file per exchange in the configuration directory, written as
// version 3 and read as version 2 or 3 (version 2 is converted and rewritten).
#pragma once

#include <cstdint>
#include <string>

namespace kx_core_ns {

inline constexpr int kProdTableFileVersion = 3;

// The directory prefix of the files, used as it stands (it ends with a separator). Defaults to
// the configuration directory on first use.
void PTSetFileDirectory(const std::string& prefix);
// The file of the exchange (-1: the master table), or "" when the exchange has no name.
// `environment` null takes the configured environment name.
std::string PTGetProdTableFileName(int32_t exchange, const char* environment);
std::string PTGetProdTableTempFileName(int32_t exchange, const char* environment);

int PTWriteProdTableFile(int32_t exchange, const char* environment);
int PTReadProdTableFile(int32_t exchange, const char* environment);

}  // namespace kx_core_ns
