// One inet_diag request per connection: the client's end of the connection
// looked up by its four-tuple, which names it exactly.
#include "cli/PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/Messages.h"
#include "reading/FileDescriptor.h"

namespace cardreader::cli {

namespace {

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
};

// The address and port of a socket address, in the diagnostics' form.
bool Put(const sockaddr_storage& address, __be32 (&where)[4], __be16& port) {
    std::memset(where, 0, sizeof where);
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(where, &a.sin_addr, sizeof a.sin_addr);
        port = a.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(where, &a.sin6_addr, sizeof a.sin6_addr);
        port = a.sin6_port;
        return true;
    }
    return false;
}

}  // namespace

std::optional<uid_t> PeerUser(int connected) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (::getsockname(connected, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(connected, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        local.ss_family != remote.ss_family)
        return std::nullopt;

    // The client's socket: its source is our peer, its destination us.
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.diag.sdiag_family = static_cast<__u8>(local.ss_family);
    request.diag.sdiag_protocol = IPPROTO_TCP;
    request.diag.idiag_states = ~0U;
    if (!Put(remote, request.diag.id.idiag_src, request.diag.id.idiag_sport) ||
        !Put(local, request.diag.id.idiag_dst, request.diag.id.idiag_dport))
        return std::nullopt;
    request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    // One answer: the socket's inet_diag_msg, or an error. The buffer is
    // aligned for the headers read out of it; its length bounds every read.
    alignas(nlmsghdr) unsigned char buffer[8192];
    ssize_t got;
    do {
        got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    std::size_t left = static_cast<std::size_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR, NLMSG_DONE
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel looked it up by these; an answer for another socket is none.
        if (found->idiag_family != local.ss_family || found->id.idiag_sport != request.diag.id.idiag_sport ||
            found->id.idiag_dport != request.diag.id.idiag_dport)
            return std::nullopt;
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

std::optional<std::string> PeerRefusal(std::optional<uid_t> peer, uid_t self) {
    if (!peer) return std::string(messages::PeerUnknown);
    if (*peer != self) return std::string(messages::PeerNotOwnUser);
    return std::nullopt;
}

}  // namespace cardreader::cli
