#include "ui/web/server/web_server.h"

#include "ui/web/server/web_request.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"

const char* const web_login_service = "quorvance_installer";
int web_request_seconds = 30;
int web_session_seconds = 30 * 60;
int web_first_byte_seconds = 5;
int web_installer_seconds = 300;
size_t web_peer_connections = 4;
size_t web_connections = 32;
int web_queue_seconds = 30;
size_t web_network_handshakes = 16;
size_t web_page_connections = 6;
size_t web_connection_budget = 0;
int web_code_seconds = 60;
size_t web_login_line = 256;
size_t web_prefix_logins = 16;
size_t web_remembered_prefixes = 4096;
int web_refusal_milliseconds = 2000;
int web_peer_login_failures = 10;
int web_login_failures = 30;
int web_lockout_seconds = 15 * 60;
int web_warning_seconds = 10;
int web_warning_lines = 20;

using namespace webserver;

namespace {

// The largest request body, and the largest of a request without a
// session's key (a login's form, a code to trade).
const size_t body_limit = 1024 * 1024;
const size_t keyless_body_limit = 16 * 1024;
// The most a connection whose request waits for a place reads ahead.
const size_t watched_limit = 16 * 1024;
// The first byte a TLS client sends: the type of a handshake record.
const unsigned char tls_handshake_record = 0x16;

// Descriptors kept for what the server opens besides its connections (the
// installer's link, PAM's files, the log).
const rlim_t kept_descriptors = 64;
// Connections open at once, at most.
const size_t most_connections = 4096;

// The connections the open-file limit leaves room for, the limit raised to
// its hard limit first.
size_t connectionBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return most_connections;
    return limit.rlim_cur <= 2 * kept_descriptors ? kept_descriptors
                                                 : std::min<rlim_t>(limit.rlim_cur - kept_descriptors, most_connections);
}

// ---------------------------------------------------------------- connections

template <bool Tls>
struct stream_of {
    typedef beast::tcp_stream type;
};
template <>
struct stream_of<true> {
    typedef beast::ssl_stream<beast::tcp_stream> type;
};

template <bool Tls>
class Connection : public Slot, public std::enable_shared_from_this<Connection<Tls>> {
public:
    typedef typename stream_of<Tls>::type stream_t;

    Connection(Server& server, tcp::socket&& socket, ssl::context* context, const Peer& peer)
        : Slot(peer), server(server), stream(makeStream(std::move(socket), context)), timer(stream.get_executor()) {
        server.enter(this);
    }
    ~Connection() override { server.leave(this); }

    void begin() override {
        auto self = this->shared_from_this();
        // The handshake and the request's first byte within a short time.
        lowest().expires_after(std::chrono::seconds(web_first_byte_seconds));
        if constexpr (Tls) {
            state = handshake;
            // The look at the first byte below never waits: a wait for a
            // readable socket may end with no byte there, and a read that
            // blocked would hold every other connection with it.
            beast::error_code ignored;
            lowest().socket().non_blocking(true, ignored);
            // The stream's time limit covers its own reads only: the wait
            // for the first byte has a timer of its own.
            timer.expires_after(std::chrono::seconds(web_first_byte_seconds));
            timer.async_wait([self](beast::error_code ec) {
                if (ec || self->heard || self->state == closing) return;
                self->server.evict(self.get());
            });
            awaitFirstByte();
        } else {
            awaitRequest();
        }
    }

    bool spoke() override {
        beast::error_code ec;
        const size_t waiting = lowest().socket().available(ec);
        return !ec && waiting > 0;
    }

    void drop() override {
        beast::error_code ignored;
        timer.cancel();
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

private:
    static stream_t makeStream(tcp::socket&& socket, ssl::context* context) {
        if constexpr (Tls)
            return stream_t(std::move(socket), *context);
        else
            return stream_t(std::move(socket));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }

    // A TLS client speaks first with a handshake record; anything else is a
    // browser sent to http:// of this port, which gets a short plain answer
    // instead of a closed connection.
    void awaitFirstByte() {
        auto self = this->shared_from_this();
        lowest().socket().async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
            if (ec || self->state == closing) return;
            unsigned char first = 0;
            const size_t n = self->lowest().socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return self->awaitFirstByte();
            self->heard = true;
            self->timer.cancel();
            if (ec || n == 0) return;
            self->server.heard(*self);
            if (first != tls_handshake_record) {
                self->server.shook(*self);
                return self->plainOnTlsPort();
            }
            self->stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (ec || self->state == closing) return;
                self->server.shook(*self);
                self->awaitRequest();
            });
        });
    }

    // A plain HTTP request on the TLS port: its head is read, and answered
    // in plain HTTP, then the connection closes.
    void plainOnTlsPort() {
        state = reading;
        auto head = std::make_shared<http::request_parser<http::empty_body>>();
        head->header_limit(8 * 1024);
        auto self = this->shared_from_this();
        http::async_read_header(lowest(), buffer, *head, [self, head](beast::error_code ec, size_t) {
            if (ec || self->state == closing) return;
            self->state = busy;
            auto answer = std::make_shared<response_t>(self->server.plainOnTls(head->get()));
            answer->set(http::field::server, "quorvance_installer");
            answer->set(http::field::cache_control, "no-store");
            answer->keep_alive(false);
            answer->prepare_payload();
            http::async_write(self->lowest(), *answer, [self, answer](beast::error_code, size_t) {
                self->server.shut(*self);
                beast::error_code ignored;
                self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            });
        });
    }

    // Waits for the first byte of a request; the whole request then has
    // its own, longer time.
    void awaitRequest() {
        state = waiting;
        // The read kept on a request that waited for a place goes on.
        if (watching) return;
        if (buffer.size() > 0) return read();
        auto self = this->shared_from_this();
        stream.async_read_some(buffer.prepare(4096), [self](beast::error_code ec, size_t n) {
            self->buffer.commit(n);
            if (ec || self->state == closing) return;
            self->server.shook(*self);
            self->read();
        });
    }

    // The head first: a request without a session's key gets a small body.
    void read() {
        state = reading;
        // From its first byte to its answer's last, the request's work
        // holds the connection: a newcomer near the budget takes it only
        // as the last resort.
        server.working(*this, true);
        parser.emplace();
        parser->body_limit(body_limit);
        lowest().expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_read_header(stream, buffer, *parser, [self](beast::error_code ec, size_t) {
            if (ec || self->state == closing) return self->onRead(ec);
            if (!self->server.carriesKey(self->parser->get(), self->peer)) self->parser->body_limit(keyless_body_limit);
            http::async_read(self->stream, self->buffer, *self->parser,
                             [self](beast::error_code ec, size_t) { self->onRead(ec); });
        });
    }

    // A request that waits for a place keeps a read on its connection: a
    // peer that goes takes its request out of the queue. What comes in the
    // meantime (the next request) is kept for later, up to a bound.
    void watch() {
        if (watching || buffer.size() >= watched_limit) return;
        watching = true;
        auto self = this->shared_from_this();
        stream.async_read_some(buffer.prepare(4096), [self](beast::error_code ec, size_t n) {
            self->watching = false;
            self->buffer.commit(n);
            if (self->state == closing) return;
            if (ec) {
                // Gone: nothing is answered, and a place it holds goes.
                if (self->state == busy) self->server.evict(self.get());
                return;
            }
            if (self->state == waiting) return self->read();
            if (self->state == busy) self->watch();
        });
    }

    void onRead(beast::error_code ec) {
        if (state == closing) return;
        if (ec == http::error::body_limit) {
            state = busy;
            answer = reply();
            answer.response = response_t(http::status::payload_too_large, 11);
            answer.response.body() = "Request too large\n";
            answer.close = true;
            write();
            return;
        }
        if (ec) return;
        state = busy;
        // The answer may wait for the installer, which has its own limit.
        lowest().expires_never();
        request = parser->release();
        keep_alive = request.keep_alive();
        auto self = this->shared_from_this();
        try {
            server.handle(request, *this, [self](reply r) { self->respond(std::move(r)); });
            if (this->login) {
                // A login in the line of password checks holds its fields
                // there: its connection keeps neither its form nor more
                // than it reads ahead.
                OPENSSL_cleanse(&request.body()[0], request.body().size());
                request.body().clear();
                request.body().shrink_to_fit();
                if (buffer.size() == 0) buffer.shrink_to_fit();
            }
            // A peer that goes takes its waiting request, or its login,
            // with it.
            if (this->queued || this->login) watch();
        } catch (const error& e) {
            Log(0) << "ERROR: web request failed: " << e.message();
            failed();
        } catch (const std::exception& e) {
            Log(0) << "ERROR: web request failed: " << e.what() << "\n";
            failed();
        }
    }

    void failed() {
        reply out;
        out.response = response_t(http::status::internal_server_error, request.version());
        out.close = true;
        respond(std::move(out));
    }

    void respond(reply r) {
        if (state != busy) return;  // answered already
        // The delay of a refusal and the writing hold the connection, not
        // a place.
        server.answered(*this);
        answer = std::move(r);
        const std::string target(request.target());
        Log(3) << "web: " << request.method_string() << " " << target.substr(0, target.find('?')) << " "
               << answer.response.result_int() << "\n";
        if (request.method() == http::verb::head) answer.response.body().clear();
        if (answer.delayed) {
            timer.expires_after(std::chrono::milliseconds(web_refusal_milliseconds));
            auto self = this->shared_from_this();
            timer.async_wait([self](beast::error_code ec) {
                if (!ec && self->state != closing) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        response_t& response = answer.response;
        response.set(http::field::server, "quorvance_installer");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        const bool again = keep_alive && !answer.close;
        response.keep_alive(again);
        response.prepare_payload();
        lowest().expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_write(stream, response, [self, again](beast::error_code ec, size_t) {
            if (ec || self->state == closing) return;
            if (again) {
                ++self->answered;
                self->server.working(*self, false);
                self->lowest().expires_after(std::chrono::seconds(web_first_byte_seconds));
                self->awaitRequest();
                return;
            }
            self->server.shut(*self);
            // A read still kept on it leaves no room for the TLS close.
            if (self->watching) return self->drop();
            if constexpr (Tls) {
                self->lowest().expires_after(std::chrono::seconds(5));
                self->stream.async_shutdown([self](beast::error_code) {});
            } else {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    }

    Server& server;
    stream_t stream;
    asio::steady_timer timer;
    // Whether the TLS port's connection has sent its first byte.
    bool heard = false;
    // Whether a read is kept on the connection (see watch).
    bool watching = false;
    beast::flat_buffer buffer;
    boost::optional<http::request_parser<http::string_body>> parser;
    request_t request;
    bool keep_alive = false;
    reply answer;
};

// Asio makes its sockets inheritable; none of the server's reaches a
// program it starts (PAM's helpers).
void closeOnExec(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The listening sockets: IPv6 with IPv4 mapped into it, or IPv6 and IPv4
// side by side where the system keeps them apart; IPv4 alone only where
// the system has no IPv6. A port another program holds on either is an
// error.
class Opener {
public:
    Opener(asio::io_context& io, int port) : io(io), port(static_cast<unsigned short>(port)) { open(); }

    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

private:
    static bool unsupported(const beast::error_code& ec) {
        return ec == asio::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
               ec.value() == EPROTONOSUPPORT;
    }

    [[noreturn]] void fail(const beast::error_code& ec) {
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "Can't listen on port " << port << ": " << ec.message() << "\n";
    }

    void open() {
        auto v6 = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        v6->open(tcp::v6(), ec);
        if (!ec) closeOnExec(v6->native_handle());
        if (ec && !unsupported(ec)) fail(ec);
        if (ec) {
            Log(2) << "web server: no IPv6 here (" << ec.message() << "), IPv4 only\n";
            return listen(tcp::v4());
        }
        v6->set_option(asio::ip::v6_only(false), ec);
        const bool both = !ec;
        if (!both) v6->set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) v6->bind(tcp::endpoint(tcp::v6(), port), ec);
        if (ec.value() == EADDRNOTAVAIL) {
            Log(2) << "web server: no IPv6 here (" << ec.message() << "), IPv4 only\n";
            return listen(tcp::v4());
        }
        if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
        acceptors.push_back(std::move(v6));
        if (!both) listen(tcp::v4());
    }

    void listen(const tcp& protocol) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        acceptor->open(protocol, ec);
        if (!ec) closeOnExec(acceptor->native_handle());
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(protocol, port), ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
        acceptors.push_back(std::move(acceptor));
    }

    asio::io_context& io;
    const unsigned short port;
};

// Serves on listening sockets opened before: each descriptor becomes an
// acceptor of this process, which closes it with the listener.
class Listener {
public:
    Listener(asio::io_context& io, Server& server, const std::vector<int>& fds, ssl::context* context)
        : io(io), server(server), context(context) {
        for (int fd : fds) adopt(fd);
        for (auto& acceptor : acceptors) accept(*acceptor);
    }

    void close() {
        beast::error_code ignored;
        for (auto& acceptor : acceptors) acceptor->close(ignored);
    }

private:
    void adopt(int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        beast::error_code ec;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ec.assign(errno, beast::system_category());
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        if (!ec) acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec)
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Can't serve on the listening socket " << fd << ": " << ec.message() << "\n";
        acceptors.push_back(std::move(acceptor));
    }

    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                closeOnExec(socket.native_handle());
                beast::error_code ignored;
                // Answers go out at once, not after the peer's delayed ACK.
                socket.set_option(tcp::no_delay(true), ignored);
                const Peer peer = peerOf(socket);
                std::shared_ptr<Slot> slot;
                if (context)
                    slot = std::make_shared<Connection<true>>(server, std::move(socket), context, peer);
                else
                    slot = std::make_shared<Connection<false>>(server, std::move(socket), nullptr, peer);
                server.admit(slot);
            }
            accept(acceptor);
        });
    }

    asio::io_context& io;
    Server& server;
    ssl::context* context;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
};

} // namespace

std::vector<int> listenWebServer(int port) {
    asio::io_context io(1);
    Opener opener(io, port);
    std::vector<int> fds;
    for (auto& acceptor : opener.acceptors) {
        const int fd = ::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            const int reason = errno;
            for (int opened : fds) ::close(opened);
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Can't listen on port " << port << ": " << std::strerror(reason) << "\n";
        }
        fds.push_back(fd);
    }
    return fds;
}

void runWebServer(int port, const std::string& certificate, volatile std::sig_atomic_t* stop, int ready_fd,
                  std::vector<int> listeners) {
    std::signal(SIGPIPE, SIG_IGN);
    const size_t budget = connectionBudget();
    if (web_connection_budget == 0) web_connection_budget = budget;
    const bool tls = !certificate.empty();
    std::unique_ptr<ssl::context> context;
    if (tls) context = makeTlsContext(certificate);
    asio::io_context io(1);
    Server server(io, tls, port);
    if (listeners.empty()) listeners = listenWebServer(port);
    Listener listener(io, server, listeners, context.get());
    Log(2) << "web server listening on port " << port << (tls ? " (HTTPS)" : " (HTTP)") << "\n";
    if (ready_fd >= 0) {
        static const char ready[] = "ready\n";
        ssize_t written;
        while ((written = ::write(ready_fd, ready, sizeof ready - 1)) < 0 && errno == EINTR) {
        }
        ::close(ready_fd);
    }
    while (!stop || !*stop) {
        io.run_for(std::chrono::milliseconds(1000));
        if (io.stopped()) io.restart();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        server.expire();
        server.sweep();
    }
    listener.close();
    server.closeAll();
    for (int i = 0; i < 200 && server.open() > 0; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
}
