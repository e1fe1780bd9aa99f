// Where the running executable lies: the device libraries and photo files live there.
#pragma once

#include <string>

namespace cardreader {

// The directory of /proc/self/exe, ending in "/".
std::string ProgramDir();

// The executable's file name without its directory.
std::string ProgramFileName();

}  // namespace cardreader
