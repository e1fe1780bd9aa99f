// The service mode of cardread.
#pragma once

#include "cli/Program.h"

namespace cardreader::cli {

// Serves until stop is requested; the exit status.
int Serve(DeviceLibraries& devices, const PhotoSettings& photo, const Options& options, StopFlag& stop);

}  // namespace cardreader::cli
