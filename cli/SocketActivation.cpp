// Taking the passed socket with libsystemd, and refusing one that would
// make the service reachable from another machine.
#include "cli/SocketActivation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>

#include "cli/Messages.h"

namespace cardreader::cli {

ListenAddress LoopbackListenerAddress(int fd) {
    const int socket = sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, -1);
    if (socket < 0) throw PassedSocketRefused(messages::PassedSocketUnusable(std::strerror(-socket)));
    int protocol = 0;
    socklen_t length = sizeof protocol;
    if (socket == 0 || ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP)
        throw PassedSocketRefused(std::string(messages::PassedSocketNotTcp));
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
        throw PassedSocketRefused(std::string(messages::PassedSocketNotListening));
    sockaddr_storage address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw PassedSocketRefused(messages::PassedSocketUnusable(std::strerror(errno)));
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        // Exactly the address the Host rule names: 127.0.0.2 is loopback too,
        // but no page would reach the service by it.
        if (in.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return {"127.0.0.1", ntohs(in.sin_port)};
        throw PassedSocketRefused(messages::PassedSocketNotLoopback(std::string(text) + ":" + std::to_string(ntohs(in.sin_port))));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return {"::1", ntohs(in6.sin6_port)};
        throw PassedSocketRefused(
            messages::PassedSocketNotLoopback("[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port))));
    }
    throw PassedSocketRefused(std::string(messages::PassedSocketNotTcp));
}

std::optional<PassedListener> TakePassedListener() {
    const int count = sd_listen_fds(1);
    if (count < 0) throw PassedSocketRefused(messages::PassedSocketUnusable(std::strerror(-count)));
    if (count == 0) return std::nullopt;
    const auto closeAll = [count] {
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
    };
    if (count > 1) {
        closeAll();
        throw PassedSocketRefused(std::string(messages::SeveralSocketsPassed));
    }
    try {
        return PassedListener{SD_LISTEN_FDS_START, LoopbackListenerAddress(SD_LISTEN_FDS_START)};
    } catch (const PassedSocketRefused&) {
        closeAll();
        throw;
    }
}

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace cardreader::cli
