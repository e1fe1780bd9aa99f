// Accepting within the budget, the sweep of deadlines, the idle exit and the stop.
#include "cli/HttpListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>

#include "carddata/Error.h"
#include "cli/Diagnostics.h"
#include "cli/HttpConnection.h"
#include "cli/Messages.h"
#include "cli/PeerUser.h"
#include "cli/ServeConfig.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds AcceptRetry{100};

// Fine enough for the shortest limit, coarse enough to cost nothing.
milliseconds TickFor(const HttpLimits& limits) {
    milliseconds shortest = std::min({limits.idle, limits.head, limits.write, limits.keepAlive, milliseconds(500)});
    if (limits.idleExit) shortest = std::min(shortest, *limits.idleExit);
    return std::clamp(shortest / 10, milliseconds(5), milliseconds(100));
}

std::string Shown(const net::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

Listener::Listener(CardService& cards, std::vector<std::string> origins, StopFlag& stop, HttpLimits limits,
                   bool allowFingerprint)
    : cards_(cards), stop_(stop), limits_(limits), tick_(TickFor(limits)) {
    names_.origins = {origins.begin(), origins.end()};
    names_.allowFingerprint = allowFingerprint;
    bridge_->listener = this;
    stop.OnStop([bridge = bridge_] {
        std::lock_guard lock(bridge->mutex);
        if (bridge->listener != nullptr)
            net::post(bridge->listener->ioc_, [listener = bridge->listener] { listener->BeginStop(); });
    });
}

Listener::~Listener() {
    std::lock_guard lock(bridge_->mutex);
    bridge_->listener = nullptr;
}

void Listener::AssertIoThread() {
    // The one-thread design: every handler runs inside Run on this context.
    assert(ioc_.get_executor().running_in_this_thread());
}

void Listener::SetPagesSource(PagesSource source, std::optional<std::string> fault) {
    pagesSource_ = std::move(source);
    names_.pagesFault = fault ? std::optional(messages::PagesUnknown(*fault)) : std::nullopt;
}

void Listener::Reload() {
    std::lock_guard lock(bridge_->mutex);
    if (bridge_->listener != nullptr)
        net::post(ioc_, [listener = bridge_->listener] { listener->ReadPages(false); });
}

void Listener::RetryPages() {
    AssertIoThread();
    if (names_.pagesFault) ReadPages(true);
}

void Listener::ReadPages(bool quietFault) {
    AssertIoThread();
    if (!pagesSource_) return;
    try {
        const std::vector<std::string> origins = pagesSource_();
        names_.origins = {origins.begin(), origins.end()};
        names_.pagesFault.reset();
        PrintDiagnostic(messages::PagesRead(origins.size()), Priority::Info);
    } catch (const ServeConfigError& error) {
        // A fault already said is not said again at every request.
        if (!quietFault) PrintDiagnostic(ReportedText(messages::PagesKept(error.what())), Priority::Fault);
    }
}

int Listener::Bind(const ListenAddress& listen) {
    const std::string shown = listen.host == "::1" ? "[::1]" : listen.host;
    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(listen.host, ec);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(listen.port));
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
    // Lets a restarted service bind while the last one's connections linger;
    // never SO_REUSEPORT, which would let a second copy share the port.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (ec == net::error::address_in_use) throw Error(cli::messages::PortInUse(listen.port));
        throw Error(cli::messages::CannotListen(shown + ":" + std::to_string(listen.port), ec.message()));
    }
    return Listening();
}

int Listener::Adopt(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw Error(messages::CannotAdopt(std::strerror(errno)));
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        throw Error(messages::CannotAdopt("not an internet socket"));
    boost::system::error_code ec;
    acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) throw Error(messages::CannotAdopt(ec.message()));
    return Listening();
}

// The names the service answers to, from the address it listens on.
int Listener::Listening() {
    const tcp::endpoint local = acceptor_.local_endpoint();
    const int port = local.port();
    const std::string shown = Shown(local.address());
    const std::string suffix = ":" + std::to_string(port);
    names_.hosts = {shown + suffix, "localhost" + suffix};
    if (port == 80) names_.hosts.insert({shown, "localhost"});
    return port;
}

std::list<Connection*>::iterator Listener::Register(Connection& connection, bool overflow) {
    AssertIoThread();
    ++(overflow ? overflow_ : regular_);
    return connections_.insert(connections_.end(), &connection);
}

void Listener::Unregister(std::list<Connection*>::iterator place, bool overflow) {
    connections_.erase(place);
    --(overflow ? overflow_ : regular_);
    if (connections_.empty()) lastBusy_ = Clock::now();
}

void Listener::Accept() {
    acceptor_.async_accept(ioc_, [this](boost::system::error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of files or memory for a moment: try again soon, not in a busy loop.
            retry_.expires_after(AcceptRetry);
            retry_.async_wait([this](boost::system::error_code waited) {
                if (!waited && !stopping_) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

// At the budget a new connection takes the place of one that asks nothing
// of us: a head slower than any browser's first, then the longest idle.
// Only when every connection is busy does it get 503, and beyond those
// nothing.
void Listener::Admit(tcp::socket socket) {
    AssertIoThread();
    if (regular_ >= limits_.connections) {
        std::vector<EvictionCandidate> standing;
        std::vector<Connection*> who;
        standing.reserve(connections_.size());
        who.reserve(connections_.size());
        for (Connection* connection : connections_) {
            standing.push_back(connection->Standing());
            who.push_back(connection);
        }
        if (const auto victim = ChooseEviction(standing)) who[*victim]->shared_from_this()->Close();
    }
    bool overflow = false;
    if (regular_ >= limits_.connections) {
        if (overflow_ >= limits_.overflow) return;  // the socket closes here, unanswered
        overflow = true;
    }
    // Another user's client is answered, but only with the refusal: the
    // reader, the photos and the pages are this user's.
    std::optional<std::string> refusal = PeerRefusal(PeerUser(socket.native_handle()), ::geteuid());
    std::make_shared<Connection>(*this, std::move(socket), overflow, std::move(refusal))->Start();
}

void Listener::ArmSweep() {
    sweep_.expires_after(tick_);
    sweep_.async_wait([this](boost::system::error_code ec) {
        if (!ec) Sweep();
    });
}

void Listener::Sweep() {
    AssertIoThread();
    const auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Sweep may close the connection, which takes it off the list, and
        // let go of what kept it (a withdrawn read).
        const std::shared_ptr<Connection> connection = (*it++)->shared_from_this();
        connection->Sweep(now);
    }
    if (stopping_ && connections_.empty()) return;  // nothing left to keep time for
    if (!stopping_ && limits_.idleExit && connections_.empty() && now - lastBusy_ >= *limits_.idleExit) {
        BeginStop();
        return;
    }
    ArmSweep();
}

void Listener::BeginStop() {
    AssertIoThread();
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    for (Connection* connection : connections_) open.push_back(connection->shared_from_this());
    for (const auto& connection : open) connection->Stop();
}

void Listener::Run() {
    lastBusy_ = Clock::now();
    net::post(ioc_, [this] {
        Accept();
        ArmSweep();
    });
    // Returns once the acceptor is closed and every connection has ended.
    for (;;) {
        try {
            ioc_.run();
            return;
        } catch (const std::exception& error) {
            // One connection's failure (out of memory, say) must not end the service.
            PrintDiagnostic(error.what());
        }
    }
}

}  // namespace cardreader::cli
