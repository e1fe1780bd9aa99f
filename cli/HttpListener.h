// The service's listener: the listening socket, accept and the connection
// budget (evicting at the budget), the one coarse sweep that keeps every
// connection's deadlines, the idle exit and the stop.
//
// Everything here and in HttpConnection runs on one I/O thread: the
// io_context is made for one and Run is its only caller. Nothing is locked
// for that reason; AssertIoThread says so wherever it matters.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/Http.h"
#include "cli/HttpPolicy.h"

namespace cardreader::cli {

class Connection;

class Listener {
public:
    Listener(CardService& cards, std::vector<std::string> origins, StopFlag& stop, HttpLimits limits,
             bool allowFingerprint = false);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int Bind(const ListenAddress& listen);
    int Adopt(int fd);
    void Run();

    // Where the pages are read again (the whole list, or ServeConfigError),
    // and why they are not known at the start, if they are not.
    void SetPagesSource(PagesSource source, std::optional<std::string> fault);
    // From any thread: the pages read again on the I/O thread; a bad file
    // keeps the list there was, and says so in one line.
    void Reload();
    // I/O thread, at each request while the pages are not known: read again,
    // so a file fixed is taken without a reload.
    void RetryPages();

    // For connections, on the I/O thread.
    void AssertIoThread();
    boost::asio::io_context& context() { return ioc_; }
    CardService& cards() { return cards_; }
    const ServiceNames& names() const { return names_; }
    const HttpLimits& limits() const { return limits_; }
    StopFlag& stop() { return stop_; }
    std::list<Connection*>::iterator Register(Connection& connection, bool overflow);
    void Unregister(std::list<Connection*>::iterator place, bool overflow);

private:
    void Accept();
    void Admit(boost::asio::ip::tcp::socket socket);
    void ArmSweep();
    void Sweep();
    void BeginStop();
    int Listening();
    void ReadPages(bool quietFault);

    CardService& cards_;
    ServiceNames names_;
    PagesSource pagesSource_;
    StopFlag& stop_;
    HttpLimits limits_;
    std::chrono::milliseconds tick_;

    // Lets a stop requested on any thread reach the service for as long as it exists.
    struct StopBridge {
        std::mutex mutex;
        Listener* listener = nullptr;
    };
    std::shared_ptr<StopBridge> bridge_ = std::make_shared<StopBridge>();

    // I/O thread only.
    std::list<Connection*> connections_;
    std::size_t regular_ = 0;
    std::size_t overflow_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point lastBusy_;

    // Last, so that whatever its destruction lets go of finds the rest still there.
    boost::asio::io_context ioc_{1};
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    boost::asio::steady_timer retry_{ioc_};
    boost::asio::steady_timer sweep_{ioc_};
};

}  // namespace cardreader::cli
