// The listening socket systemd hands a socket-activated service (LISTEN_FDS,
// LISTEN_PID), and the word the service sends back (Type=notify).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "cli/Options.h"

namespace cardreader::cli {

// A passed socket the service cannot take; what() says why. The caller
// exits 64 with it.
class PassedSocketRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PassedListener {
    int fd = -1;            // close-on-exec; the caller owns it
    ListenAddress address;  // where it listens: "127.0.0.1" or "::1", and its port
};

// The socket passed to this process, or nothing when none was. The
// variables are taken out of the environment, so nothing started later takes
// them for its own. Throws PassedSocketRefused when more than one is passed,
// or the one passed is not a TCP socket listening on 127.0.0.1 or ::1; the
// passed descriptors are closed then.
std::optional<PassedListener> TakePassedListener();

// Where fd listens, or PassedSocketRefused saying why it is not a loopback
// TCP listener.
ListenAddress LoopbackListenerAddress(int fd);

// "READY=1" and "STOPPING=1" to systemd; nothing when the process was not
// started with a notification socket. A failure to tell is not the
// service's failure: systemd's own timeout then says so.
void NotifyReady();
void NotifyStopping();

}  // namespace cardreader::cli
