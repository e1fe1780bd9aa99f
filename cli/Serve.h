// The service mode, linked only into the server program.
#pragma once

#include "cli/Program.h"

namespace cardreader::cli {

int Serve(DeviceLibraries& devices, const PhotoSettings& photo, const Options& options, StopFlag& stop);

}  // namespace cardreader::cli
