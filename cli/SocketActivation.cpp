// Taking the passed socket with libsystemd, and refusing one that would
// make the service reachable from another machine. libsystemd is loaded
// when first needed, not at start-up: on Debian 12 it brings five libraries
// with it (compression and cryptography among them) that a one-shot read
// would otherwise load, and wait for, on every run.
#include "cli/SocketActivation.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

// The three functions of libsystemd's public API that the service uses.
struct Systemd {
    decltype(&sd_listen_fds) listenFds = nullptr;
    decltype(&sd_is_socket) isSocket = nullptr;
    decltype(&sd_notify) notify = nullptr;
    std::string error;  // why it could not be loaded, when it could not
};

const Systemd& LoadSystemd() {
    static const Systemd loaded = [] {
        Systemd systemd;
        // Never closed: the functions stay in use until the process ends.
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            systemd.listenFds = reinterpret_cast<decltype(&sd_listen_fds)>(::dlsym(library, "sd_listen_fds"));
            systemd.isSocket = reinterpret_cast<decltype(&sd_is_socket)>(::dlsym(library, "sd_is_socket"));
            systemd.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(library, "sd_notify"));
        }
        if (!systemd.listenFds || !systemd.isSocket || !systemd.notify) {
            const char* why = ::dlerror();
            systemd.error = why != nullptr ? why : "libsystemd.so.0 cannot be loaded";
            systemd.listenFds = nullptr;
        }
        return systemd;
    }();
    return loaded;
}

}  // namespace

ListenAddress LoopbackListenerAddress(int fd) {
    const Systemd& systemd = LoadSystemd();
    if (!systemd.listenFds) throw PassedSocketRefused(messages::PassedSocketUnusable(systemd.error));
    const auto sd_is_socket = systemd.isSocket;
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
    // Nothing passed: nothing to load.
    if (std::getenv("LISTEN_FDS") == nullptr) return std::nullopt;
    const Systemd& systemd = LoadSystemd();
    if (!systemd.listenFds) throw PassedSocketRefused(messages::PassedSocketUnusable(systemd.error));
    const int count = systemd.listenFds(1);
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

namespace {

void Notify(const char* state) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
    if (const Systemd& systemd = LoadSystemd(); systemd.notify) systemd.notify(0, state);
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace cardreader::cli
