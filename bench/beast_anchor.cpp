// The yardstick for the service's /health: the least a Boost.Beast server
// does to answer it, cut as Beast's own asynchronous example is (one
// thread, a stream timeout armed per read). Prints "listening on PORT".
#include <cstdio>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A Session stays alive only through the shared_from_this copies held by its pending read or write
// handlers. Once a handler returns without queuing another operation, the last copy is dropped and
// the connection is closed.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

    void Read() {
        // Clears the previous request before reading the next one, so a kept-alive connection
        // parses each request into an empty message.
        request_ = {};
        // The 30-second timer is re-armed before each read. If it expires, async_read finishes
        // with an error and the session half-closes.
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                // Any read error, including the peer closing or the timer firing, ends the session
                // here: a FIN is sent and nothing holds self any longer.
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
            self->Answer();
        });
    }

private:
    void Answer() {
        // The response echoes the request's HTTP version.
        answer_ = {http::status::ok, request_.version()};
        answer_.set(http::field::content_type, "application/json; charset=utf-8");
        answer_.keep_alive(request_.keep_alive());
        answer_.body() = R"({"status":"ok","version":"1.0.0"})";
        // Sets Content-Length from the body, so the client can find the end of the answer without
        // the connection closing.
        answer_.prepare_payload();
        http::async_write(stream_, answer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            // keep_alive() follows the request. HTTP/1.1 keeps the connection open unless it sends
            // "Connection: close", and then the write side is shut and the session ends.
            if (!self->answer_.keep_alive()) {
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
            self->Read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> answer_;
};

// Queues the next accept after every completion, failed or not, so the acceptor keeps listening.
// The acceptor must outlive ioc.run(), which main guarantees.
void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(std::move(socket))->Read();
        }
        Accept(acceptor);
    });
}

}  // namespace

int main() {
    // A concurrency hint of 1 and one thread calling run() means handlers never overlap, so
    // Session members need no locking.
    net::io_context ioc{1};
    // Port 0 lets the system choose a free port, and the next line reports it to the caller.
    tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::printf("listening on %d\n", acceptor.local_endpoint().port());
    // Flushed so that a caller reading stdout through a pipe sees the port before run() blocks.
    std::fflush(stdout);
    Accept(acceptor);
    ioc.run();
}
