// The service mode of cardread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Program.h"
#include "cli/ServeConfig.h"
#include "reading/FileDescriptor.h"
#include "reading/ReaderSession.h"

namespace cardreader::cli {

// Started by its socket, the service ends after this long with no
// connection and no stream, so an idle desk holds no reader; the socket
// starts it again at the next request.
inline constexpr std::chrono::seconds PassedSocketIdleExit{60};

// What the service starts with beyond the options, made by PrepareServe.
struct ServeSetup {
    // The listening socket handed over (socket activation), served instead
    // of binding options.listen, and where it listens.
    FileDescriptor listener;
    ListenAddress listenerAddress;
    // Exit 0 after this long with no connection and no stream open.
    std::optional<std::chrono::milliseconds> idleExit;
    // The pages serve.conf allows, beside --allow-origin's.
    std::vector<std::string> configuredOrigins;
    // Whether the user's serve.conf is read (the policy's user-pages).
    UserPages userPages = UserPages::Read;
    // Why the files could not be used: the service starts all the same,
    // answers every page 503 with it, and reads them again at each request
    // and reload until they can be.
    std::optional<std::string> configFault;
};

// What a start of the service can refuse before the devices are bound: the
// passed socket (--serve without an address; refused: 64). A configuration
// file that cannot be used is no refusal: a service that exits for it would
// be started again and again, and fixing the file would not bring it back;
// its line is printed and configFault says it. Nothing when setup is ready
// to serve with, else the exit status, its line printed.
std::optional<int> PrepareServe(const Options& options, ServeSetup& setup);

// --check-config: the file given, or every file the service would read,
// checked as it reads them; 0 and nothing said, or 1 with the fault's
// file:line on stderr.
int CheckServeConfig(const std::optional<std::string>& file, UserPages userPages);

// Serves until stop is requested (or the idle exit); the exit status.
// readerFile: the reader library as bound, for GET /reader.
int Serve(ReaderSession& session, const std::string& readerFile, const PhotoSettings& photo, const Options& options,
          StopFlag& stop, ServeSetup setup);

}  // namespace cardreader::cli
