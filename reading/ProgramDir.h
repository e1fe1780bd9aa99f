// Where the running executable lies: the device libraries and photo files live there.
#pragma once

#include <string>

namespace cardreader {

// The directory of /proc/self/exe, ending in "/". Throws Error when the
// kernel does not tell (no /proc): guessing a directory would put the photo
// files, and look for the device libraries, somewhere nobody chose.
std::string ProgramDir();

// The executable's file name without its directory; empty when unknown.
std::string ProgramFileName();

}  // namespace cardreader
