/*
 * Runs local HTTP and HTTPS servers for tests on POSIX sockets and OpenSSL. listen() binds the
 * socket, creates an eventfd and starts an acceptor thread. acceptLoop() starts one serve() thread
 * per accepted connection; that thread reads request heads through Stream, records them, picks a
 * Reply with chooseReply() and writes it with answer(). shutdown() writes the eventfd once, which
 * wakes the acceptor and every waiting connection thread, then shuts down the sockets and joins
 * all threads. lifecycleMutex serialises start and stop, connMutex guards the connection list and
 * fds, and dataMutex guards recorded requests, the accept counter and the reply settings.
 */
#include "servers/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "servers/tls_certificate.hpp"

namespace kelvam::testing {

namespace {

// The limit is checked before each read, so a head can grow to this size plus one 4096-byte chunk
// before the connection is dropped without an answer.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Used for case-insensitive header matching; each char is converted to unsigned char before
// tolower, so bytes above 0x7f are not passed as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips only spaces and tabs from both ends, e.g. " text/html \t" becomes "text/html"; used on
// header values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Reads errno when the error is built, which is why callers construct it before ::close(), a call
// that can change errno.
std::runtime_error systemError(const char* what) {
    return std::runtime_error(std::string("test server: ") + what + ": " + std::strerror(errno));
}

// Codes not listed get the phrase "Status", e.g. 418 produces "HTTP/1.1 418 Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The socket (and TLS session) of one accepted connection.
class Stream {
public:
    // A null ssl means plain TCP. Stream owns neither the fd nor the SSL object; serve() frees and
    // closes them.
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Returns -1 for both end of stream and error, so callers treat any n <= 0 as the client being
    // gone. Only the plain-socket path retries on EINTR.
    long read(char* buf, std::size_t size) {
        if (ssl_ != nullptr) {
            int n = SSL_read(ssl_, buf, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        for (;;) {
            ssize_t n = ::recv(fd_, buf, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<long>(n) : -1;
        }
    }

    // Loops because a single send may write only part of the data. MSG_NOSIGNAL suppresses SIGPIPE
    // on plain sockets, and any failed write returns false so the caller drops the connection.
    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            long n;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (n <= 0) return false;
            } else {
                n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

}  // namespace

// kind stays Answer, with no delay and no extra headers.
Reply Reply::Status(int status, std::size_t bodySize) {
    Reply r;
    r.status = status;
    r.bodySize = bodySize;
    return r;
}

// bodySize stays 0, so the answer carries Content-Length: 0 and the Location header.
Reply Reply::Redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Acted on in serve() by closing with a zero linger, which sends a TCP reset.
Reply Reply::ResetConnection() {
    Reply r;
    r.kind = Kind::Reset;
    return r;
}

// serve() closes the connection normally; for TLS it also sends a TLS shutdown first.
Reply Reply::CloseConnection() {
    Reply r;
    r.kind = Kind::Close;
    return r;
}

// serve() then waits until the client leaves or the server stops, and never writes.
Reply Reply::NeverAnswer() {
    Reply r;
    r.kind = Kind::Hang;
    return r;
}

// Works on a copy, so the original Reply stays reusable, e.g. Status(204).after(20ms).
Reply Reply::after(std::chrono::milliseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
}

// Linear scan that returns the first match, comparing lower-cased names, so header("HOST") finds
// "Host: x".
std::optional<std::string> Request::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return std::nullopt;
}

// Duplicate names are kept, once per occurrence.
std::vector<std::string> Request::headerNames() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(lower(header.first));
    return names;
}

// Server state shared by the public methods and by the acceptor and connection threads, which
// capture `this`.
struct HttpServer::Impl {
    struct Connection {
        int fd = -1;  // guarded by Impl::connMutex; -1 once closed
        std::thread thread;
        // Set by serve() as its last step, so the acceptor can join the thread without blocking
        // for long.
        std::atomic<bool> done{false};
    };

    ServerOptions options;
    // Chosen in the constructor from whether the host contains ':'.
    bool ipv6 = false;
    // Non-null means TLS; every accepted connection makes its SSL session from it.
    SSL_CTX* sslCtx = nullptr;
    // Stays 0 until the first listen(); afterwards it holds the port, so a restart binds the same
    // one.
    std::atomic<std::uint16_t> boundPort{0};

    // Lifecycle: start() and stop() are serialised by lifecycleMutex; the
    // threads of one run never take it.
    std::mutex lifecycleMutex;
    std::atomic<bool> isRunning{false};
    int listenFd = -1;
    int wakeFd = -1;  // eventfd of the current run; written once to stop it
    std::thread acceptor;

    std::mutex connMutex;
    std::list<std::unique_ptr<Connection>> connections;  // guarded by connMutex

    mutable std::mutex dataMutex;
    mutable std::condition_variable dataChanged;
    std::vector<Request> recorded;
    // Counts every accepted connection, including ones that never sent a request; neither stop()
    // nor clearRequests() resets it.
    std::size_t accepted = 0;
    // Keyed by the exact method string, so "get" does not match a "GET" entry.
    std::map<std::string, Reply> replies;
    // A default Reply: Answer with status 200 and an empty body.
    Reply defaultReply;
    Handler handler;

    // The HttpServer destructor calls stop() first, so no connection thread still uses the context
    // when it is freed.
    ~Impl() {
        if (sslCtx != nullptr) SSL_CTX_free(sslCtx);
    }

    // The port is boundPort after an earlier run, otherwise options.port, where 0 lets the kernel
    // choose. listenFd, wakeFd and isRunning are set only after every step succeeds, so a throw
    // leaves the server not running and all fds it created closed.
    void listen() {
        int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw systemError("socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage addr{};
        socklen_t len;
        // Example: first run with options.port 0 gets, say, 40123 from the kernel; after stop(),
        // start() binds 40123 again.
        std::uint16_t wantedPort = boundPort.load() != 0 ? boundPort.load() : options.port;
        if (ipv6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(wantedPort);
            if (::inet_pton(AF_INET6, options.host.c_str(), &a->sin6_addr) != 1) {
                ::close(fd);
                throw std::runtime_error("test server: bad IPv6 address " + options.host);
            }
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(wantedPort);
            if (::inet_pton(AF_INET, options.host.c_str(), &a->sin_addr) != 1) {
                ::close(fd);
                throw std::runtime_error("test server: bad IPv4 address " + options.host);
            }
            len = sizeof(sockaddr_in);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            auto error = systemError("bind");
            ::close(fd);
            throw error;
        }
        if (::listen(fd, 128) != 0) {
            auto error = systemError("listen");
            ::close(fd);
            throw error;
        }
        // len must hold the buffer size again, because getsockname() treats it as input as well as
        // output.
        len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        // The counter starts at 0. A single write makes it readable, and nothing ever reads it, so
        // it stays readable for every poller until it is closed.
        int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0) {
            auto error = systemError("eventfd");
            ::close(fd);
            throw error;
        }
        listenFd = fd;
        wakeFd = wake;
        isRunning = true;
        // fd and wake are captured by value, so the thread keeps using this run's descriptors.
        acceptor = std::thread([this, fd, wake] { acceptLoop(fd, wake); });
    }

    // Returns at once when not running, which makes stop() idempotent. The acceptor is joined
    // first so no connection can be added while the list is walked. ::shutdown() wakes reads
    // blocked in recv or SSL_read, while the eventfd wakes waitQuietly(). The eventfd is closed
    // only after every thread that polls it has been joined.
    void shutdown() {
        if (!isRunning) return;
        std::uint64_t one = 1;
        // Wakes the acceptor and every connection thread polling this eventfd at once.
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
        acceptor.join();
        ::close(listenFd);  // from here on, connecting is refused
        listenFd = -1;
        {
            std::lock_guard lock(connMutex);
            for (auto& c : connections) {
                // shutdown rather than close: the serve thread still owns the fd number and closes
                // it itself in closeConnection().
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        // No new connections can appear: the acceptor has ended.
        for (auto& c : connections) c->thread.join();
        connections.clear();
        ::close(wakeFd);
        wakeFd = -1;
        isRunning = false;
    }

    // Moves finished connections out under the lock and joins them outside it, so threads of ended
    // connections do not pile up while the server keeps running.
    void reapFinished() {
        std::list<std::unique_ptr<Connection>> finished;
        {
            std::lock_guard lock(connMutex);
            for (auto it = connections.begin(); it != connections.end();) {
                if ((*it)->done) {
                    finished.splice(finished.end(), connections, it++);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : finished) c->thread.join();
    }

    // poll blocks without a timeout. Once the eventfd is readable the loop ends even if a
    // connection is still pending, and a failed accept4 is skipped. The Connection is created and
    // its thread started while connMutex is held; serve() first takes connMutex to read its fd, so
    // it waits until the entry is in the list. The raw pointer stays valid because a Connection is
    // freed only after its thread is joined.
    void acceptLoop(int fd, int wake) {
        for (;;) {
            reapFinished();
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                std::lock_guard lock(dataMutex);
                ++accepted;
            }
            std::lock_guard lock(connMutex);
            auto conn = std::make_unique<Connection>();
            conn->fd = client;
            Connection* raw = conn.get();
            conn->thread = std::thread([this, raw, wake] { serve(*raw, wake); });
            connections.push_back(std::move(conn));
        }
    }

    // Waits for the delay (forever when absent); false when the server stops
    // or the client goes away first.
    static bool waitQuietly(int fd, int wake, std::optional<std::chrono::milliseconds> delay) {
        auto deadline = std::chrono::steady_clock::now() + delay.value_or(std::chrono::milliseconds(0));
        for (;;) {
            int timeout = -1;
            if (delay) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return true;
                timeout = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            if (fds[0].revents != 0) return false;
            // Without a delay the timeout is -1, so n is never 0 and only an event ends the loop.
            if (n == 0 && delay) return true;
        }
    }

    // Runs under connMutex, so shutdown() never calls ::shutdown on an fd number that has already
    // been closed and possibly reused. fd < 0 makes a second call a no-op. A zero-second linger
    // makes close() send a TCP reset instead of a normal FIN.
    void closeConnection(Connection& conn, bool reset) {
        std::lock_guard lock(connMutex);
        if (conn.fd < 0) return;
        if (reset) {
            linger hard{1, 0};
            ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(conn.fd);
        conn.fd = -1;
    }

    // A request line with bytes no HTTP client sends (a TLS handshake, say).
    static bool garbled(std::string_view buffer) {
        auto end = std::min(buffer.find('\n'), buffer.size());
        return std::any_of(buffer.begin(), buffer.begin() + static_cast<long>(end), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\r' && c != '\t') || u >= 0x7f;
        });
    }

    // Reads one request head; nullopt when the client leaves or sends
    // something that is not HTTP (then it is told so, as real servers do).
    std::optional<Request> readRequest(Stream& stream, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (garbled(buffer)) {
                stream.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return std::nullopt;
            }
            if (buffer.size() > kMaxRequestHead) return std::nullopt;
            char chunk[4096];
            long n = stream.read(chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::string head = buffer.substr(0, end);
        // Removes the head and its blank line (4 bytes), leaving any following bytes for the body
        // or the next request.
        buffer.erase(0, end + 4);

        Request request;
        request.tls = sslCtx != nullptr;
        std::string_view rest = head;
        auto lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);
        // The head excludes its final CRLF, so the last line has no terminator and rest becomes
        // empty.
        rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 2);
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return std::nullopt;
        request.method = std::string(line.substr(0, sp1));
        request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        request.version = std::string(line.substr(sp2 + 1));
        while (!rest.empty()) {
            lineEnd = rest.find("\r\n");
            line = rest.substr(0, lineEnd);
            rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim(line.substr(colon + 1))));
        }

        // Requests with a body are not expected, but keep the connection in step.
        if (auto length = request.header("Content-Length")) {
            std::size_t size = 0;
            // A value that is not a number leaves size at 0, so nothing is read or discarded.
            std::from_chars(length->data(), length->data() + length->size(), size);
            while (buffer.size() < size) {
                char chunk[4096];
                long n = stream.read(chunk, sizeof chunk);
                if (n <= 0) return std::nullopt;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // Drops the body so the next request starts with its own head.
            buffer.erase(0, size);
        }
        return request;
    }

    // Order of precedence: the handler, then the built-in /redirect/N chain, then the reply for
    // the method, then the default. The handler is copied under dataMutex and called without it,
    // so a handler may call HttpServer methods that take that lock. Example: "/redirect/3" gives a
    // 302 to "/redirect/2". "/redirect/0", or a target with no leading digits, falls through;
    // from_chars stops at the first non-digit, so "/redirect/2?a" still counts 2 hops.
    Reply chooseReply(const Request& request) {
        Handler h;
        {
            std::lock_guard lock(dataMutex);
            h = handler;
        }
        if (h) {
            if (auto reply = h(request)) return *reply;
        }
        constexpr std::string_view kRedirect = "/redirect/";
        std::string_view target = request.target;
        if (target.starts_with(kRedirect)) {
            int hops = 0;
            auto digits = target.substr(kRedirect.size());
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hops);
            if (ec == std::errc() && hops > 0) {
                return Reply::Redirect(std::string(kRedirect) + std::to_string(hops - 1));
            }
        }
        std::lock_guard lock(dataMutex);
        auto it = replies.find(request.method);
        // The Reply is copied out under the lock, so a later setReply() cannot change an answer
        // already in progress.
        return it != replies.end() ? it->second : defaultReply;
    }

    // Statuses below 200, 204 and 304 get neither Content-Length nor a body. HEAD gets the
    // Content-Length but no body, e.g. Status(200, 4096) sends Content-Length: 4096 and stops. The
    // body is 'x' bytes in 16384-byte chunks, so 100000 bytes go out as six full chunks and one of
    // 1696.
    static bool answer(Stream& stream, const Request& request, const Reply& reply, bool closeAfter) {
        bool noBody = reply.status < 200 || reply.status == 204 || reply.status == 304;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           reasonPhrase(reply.status) + "\r\n";
        if (!noBody) head += "Content-Length: " + std::to_string(reply.bodySize) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (closeAfter) head += "Connection: close\r\n";
        head += "\r\n";
        if (!stream.writeAll(head)) return false;
        if (noBody || request.method == "HEAD") return true;
        const std::string chunk(16 * 1024, 'x');
        for (std::size_t left = reply.bodySize; left > 0;) {
            std::size_t n = std::min(left, chunk.size());
            if (!stream.writeAll(std::string_view(chunk).substr(0, n))) return false;
            left -= n;
        }
        return true;
    }

    void serve(Connection& conn, int wake) {
        // A client that leaves mid-answer must not kill the test with SIGPIPE
        // (TLS writes cannot pass MSG_NOSIGNAL); the signal stays pending on
        // this thread and is dropped when it ends.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        // The fd is read under connMutex, because closeConnection() and shutdown() access it under
        // the same lock.
        int fd;
        {
            std::lock_guard lock(connMutex);
            fd = conn.fd;
        }
        SSL* ssl = nullptr;
        bool reset = false;
        if (sslCtx != nullptr) {
            ssl = SSL_new(sslCtx);
            SSL_set_fd(ssl, fd);
            // A failed handshake (e.g. a plain HTTP client talking to the TLS port) records
            // nothing; the connection is closed and the thread ends.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ERR_clear_error();
                closeConnection(conn, false);
                conn.done = true;
                return;
            }
        }
        Stream stream(fd, ssl);
        std::string buffer;
        bool cleanEnd = false;
        for (;;) {
            auto request = readRequest(stream, buffer);
            if (!request) break;
            {
                std::lock_guard lock(dataMutex);
                // Recorded before the reply is chosen or delayed, so requests() and
                // waitForRequests() see requests that get a silent reply too.
                recorded.push_back(*request);
            }
            dataChanged.notify_all();

            Reply reply = chooseReply(*request);
            if (reply.kind == Reply::Kind::Hang) {
                waitQuietly(fd, wake, std::nullopt);
                break;
            }
            // The delay applies before Answer, Reset and Close alike; a client leaving or stop()
            // during it ends the connection without an answer.
            if (reply.delay.count() > 0 && !waitQuietly(fd, wake, reply.delay)) break;
            if (reply.kind == Reply::Kind::Reset) {
                reset = true;
                break;
            }
            if (reply.kind == Reply::Kind::Close) {
                cleanEnd = true;
                break;
            }
            auto connection = request->header("Connection");
            // Any version other than HTTP/1.1 closes after the answer; e.g. an HTTP/1.0 request
            // gets Connection: close and then the connection ends.
            bool closeAfter = request->version != "HTTP/1.1" ||
                              (connection && lower(*connection) == "close");
            if (!answer(stream, *request, reply, closeAfter)) break;
            if (closeAfter) {
                cleanEnd = true;
                break;
            }
        }
        if (ssl != nullptr) {
            // A TLS shutdown is sent only after a clean end, not after a reset, a failed write or
            // the client leaving; ERR_clear_error() empties this thread's OpenSSL error queue.
            if (cleanEnd) SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
        closeConnection(conn, reset);
        // Set after the socket is closed, so the acceptor joins only threads that are at their
        // end.
        conn.done = true;
    }
};

// The TLS context is made before listen(), which throws on failure, so a constructor that throws
// leaves no thread running.
HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->ipv6 = impl_->options.host.find(':') != std::string::npos;
    if (impl_->options.tls) impl_->sslCtx = NewServerTlsContext();
    impl_->listen();
}

// stop() joins every thread before Impl is freed.
HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

const std::string& HttpServer::host() const { return impl_->options.host; }

bool HttpServer::tls() const { return impl_->options.tls; }

// IPv6 hosts are bracketed, e.g. "::1" on port 40123 gives "[::1]:40123".
std::string HttpServer::hostPort() const {
    std::string host = impl_->ipv6 ? "[" + impl_->options.host + "]" : impl_->options.host;
    return host + ":" + std::to_string(port());
}

std::string HttpServer::url(std::string_view path) const {
    return std::string(impl_->options.tls ? "https://" : "http://") + hostPort() + std::string(path);
}

// Replaces any earlier reply for this method; a connection that is already open uses it for its
// next request.
void HttpServer::setReply(std::string method, Reply reply) {
    std::lock_guard lock(impl_->dataMutex);
    impl_->replies[std::move(method)] = std::move(reply);
}

void HttpServer::setDefaultReply(Reply reply) {
    std::lock_guard lock(impl_->dataMutex);
    impl_->defaultReply = std::move(reply);
}

void HttpServer::setHandler(Handler handler) {
    std::lock_guard lock(impl_->dataMutex);
    impl_->handler = std::move(handler);
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard lock(impl_->dataMutex);
    return impl_->recorded;
}

std::size_t HttpServer::requestCount() const {
    std::lock_guard lock(impl_->dataMutex);
    return impl_->recorded.size();
}

std::size_t HttpServer::connectionCount() const {
    std::lock_guard lock(impl_->dataMutex);
    return impl_->accepted;
}

// The predicate is checked before waiting, so the call returns true at once if n requests are
// already recorded; serve() notifies after each one. clearRequests() restarts the count.
bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->dataMutex);
    return impl_->dataChanged.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Leaves the accepted-connection counter unchanged.
void HttpServer::clearRequests() {
    std::lock_guard lock(impl_->dataMutex);
    impl_->recorded.clear();
}

// lifecycleMutex serialises this with start(); shutdown() does nothing on an already stopped
// server.
void HttpServer::stop() {
    std::lock_guard lock(impl_->lifecycleMutex);
    impl_->shutdown();
}

// listen() reuses boundPort, so a restart binds the same port and throws if another socket now
// holds it.
void HttpServer::start() {
    std::lock_guard lock(impl_->lifecycleMutex);
    if (!impl_->isRunning) impl_->listen();
}

bool HttpServer::running() const { return impl_->isRunning; }

// Probes by binding ::1 on port 0 and closing the socket at once.
bool HasIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Forwards to ServerCertificatePem().
std::string CertificatePem() { return ServerCertificatePem(); }

}  // namespace kelvam::testing
