// Which user's socket is at the other end of a loopback TCP connection, as
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG) tell it: the service
// answers only the user it runs for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cardreader::cli {

// The owner of the socket at the other end of connected (a TCP socket
// accepted on a loopback address): the uid of whoever created the client's
// socket, as this process's user namespace sees it (under systemd's
// PrivateUsers= every other user is the overflow uid, "nobody"). Nothing
// when the kernel does not say: the caller refuses then, as for a stranger.
std::optional<uid_t> PeerUser(int connected);

// Why a connection from peer is refused by a service that runs as self;
// nothing when it is self's own.
std::optional<std::string> PeerRefusal(std::optional<uid_t> peer, uid_t self);

}  // namespace cardreader::cli
