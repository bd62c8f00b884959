#pragma once

// Local HTTP and HTTPS servers for tests.
//
//   kelvam::testing::HttpServer server;                 // http://127.0.0.1:<port 0>
//   kelvam::testing::HttpServer tls({.tls = true});      // https, self-signed
//   kelvam::testing::HttpServer v6({.host = "::1"});     // http://[::1]:<port>
//                                          (check HasIPv6Loopback() first)
//
//   server.setReply("HEAD", Reply::Status(405));        // per method
//   server.setReply("HEAD", Reply::ResetConnection());  // RST instead of an answer
//   server.setDefaultReply(Reply::NeverAnswer());       // accept, read, stay silent
//   server.setReply("GET", Reply::Status(200, 4096));   // 4096 body bytes
//   server.setReply("GET", Reply::Status(200).after(50ms));
//   server.url("/redirect/3")   // built in: 3 hops of 302 (/redirect/2, /1, /0),
//                               // then /redirect/0 answers with the method's reply
//   server.setHandler([](const Request& r) -> std::optional<Reply> {...});
//
//   server.requests()        // every request so far: method, target, headers in order
//   server.waitForRequests(2, 5s)
//   server.connectionCount() // accepted TCP connections (also those that sent nothing)
//   server.stop();           // listener and connections closed: connects are refused
//   server.start();          // listening again on the same port
//
// The constructor starts the server (throws std::runtime_error if it cannot);
// the destructor stops it, so a server on the stack is its own scope guard.
// Every member is safe to call from any thread. Each connection is served on
// its own thread (keep-alive supported), so a delayed or silent answer never
// holds up other clients; stop() wakes and joins all of them, silent ones
// included. Replies without a delay are immediate.
//
// The TLS certificate is self-signed (EC P-256, for localhost, 127.0.0.1 and
// ::1), created once per process in memory; CertificatePem() gives it to tests
// that want to trust it explicitly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvam::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server does with one request.
struct Reply {
    enum class Kind {
        Answer,  // status line, headers, and a body of bodySize bytes (none for HEAD)
        Reset,   // abort the connection with a TCP reset, no answer
        Close,   // close the connection cleanly, no answer
        Hang,    // never answer; the connection stays open until the client leaves or stop()
    };
    Kind kind = Kind::Answer;
    int status = 200;
    std::size_t bodySize = 0;
    std::chrono::milliseconds delay{0};  // waited before acting (Answer, Reset, Close)
    Headers headers;                     // extra response headers, e.g. Location

    static Reply Status(int status, std::size_t bodySize = 0);
    static Reply Redirect(std::string location, int status = 302);
    static Reply ResetConnection();
    static Reply CloseConnection();
    static Reply NeverAnswer();
    Reply after(std::chrono::milliseconds d) const;
};

// One request as the server read it.
struct Request {
    std::string method;
    std::string target;    // request target as sent, e.g. "/" or "/redirect/2"
    std::string version;   // "HTTP/1.1"
    Headers headers;       // names as sent, in the order sent
    bool tls = false;

    // First value of the header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Header names in order, lower-cased.
    std::vector<std::string> headerNames() const;
};

struct ServerOptions {
    std::string host = "127.0.0.1";  // or "::1"
    bool tls = false;
    std::uint16_t port = 0;          // 0: any free port
};

class HttpServer {
public:
    using Handler = std::function<std::optional<Reply>(const Request&)>;

    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    const std::string& host() const;
    bool tls() const;
    // "127.0.0.1:8080" or "[::1]:8080".
    std::string hostPort() const;
    // "http://127.0.0.1:8080" + path (path empty: no trailing slash).
    std::string url(std::string_view path = "") const;

    // The reply for one method; methods without one get the default reply
    // (200 with an empty body unless changed).
    void setReply(std::string method, Reply reply);
    void setDefaultReply(Reply reply);
    // Consulted first for every request; nullopt falls back to the rules above.
    void setHandler(Handler handler);

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionCount() const;
    // True once at least n requests arrived, false at the deadline.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();

    // Closes the listener and every connection and joins their threads;
    // afterwards connecting to the port is refused. Idempotent.
    void stop();
    // Listens again on the same port after stop(); throws if the port is taken.
    void start();
    bool running() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// False where the machine has no IPv6 loopback (some containers); tests of
// [::1] skip themselves then.
bool HasIPv6Loopback();

// The self-signed certificate of the TLS servers, PEM encoded.
std::string CertificatePem();

}  // namespace kelvam::testing
