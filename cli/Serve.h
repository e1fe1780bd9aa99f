// The service mode of cardread.
#pragma once

#include <chrono>
#include <optional>

#include "cli/Program.h"

namespace cardreader::cli {

// What whoever starts the service may set beyond the options.
struct ServeSetup {
    // A socket already listening, handed over (socket activation): served
    // instead of binding options.listen. Checked by the caller.
    std::optional<int> listenFd;
    // Exit 0 after this long with no connection and no stream open.
    std::optional<std::chrono::milliseconds> idleExit;
};

// Serves until stop is requested (or the idle exit); the exit status.
int Serve(DeviceLibraries& devices, const PhotoSettings& photo, const Options& options, StopFlag& stop,
          const ServeSetup& setup = {});

}  // namespace cardreader::cli
