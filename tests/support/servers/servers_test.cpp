/*
 * Checks the test servers against libcurl as a real client: per-method replies and request
 * recording, reset, close and delayed replies, the built-in redirect chain, TLS and IPv6, silent
 * replies released by stop(), restarting on the same port, and concurrent clients. Each test
 * builds its own HttpServer on a free port, so tests share no server state. fetch() is the common
 * client; it opens and cleans up one easy handle per call, so every call uses a new connection.
 */
#include "servers/test_servers.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelvam::testing {
namespace {

using namespace std::chrono_literals;

// libcurl 7.88 wants its global set-up done once before any thread uses it.
const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Result of one fetch; status and redirects stay 0 when no response arrives, and code then holds
// the transport error.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    long redirects = 0;
};

// libcurl write callback that appends each block to the std::string passed as WRITEDATA; returning
// size * n tells libcurl every byte was taken, since a smaller count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A plain libcurl request; the servers are checked against a real client.
Fetched fetch(const std::string& url, const std::string& method = "GET", bool follow = false,
              long timeoutMs = 10000) {
    // NOSIGNAL keeps libcurl from using signals, which matters when fetch runs on several threads
    // with timeouts. NOPROXY "*" stops an environment proxy from intercepting loopback requests.
    // Peer and host checks are off because the TLS servers use a self-signed certificate. HEAD is
    // expressed through NOBODY.
    Fetched f;
    EXPECT_TRUE(curlReady);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &f.redirects);
    curl_easy_cleanup(curl);
    return f;
}

TEST(TestServers, AnswersPerMethodAndRecordsRequests) {
    HttpServer server;
    server.setReply("HEAD", Reply::Status(405));
    // A 3000-byte body, which the server fills with 'x'.
    server.setReply("GET", Reply::Status(404, 3000));

    auto head = fetch(server.url("/a"), "HEAD");
    EXPECT_EQ(head.code, CURLE_OK);
    EXPECT_EQ(head.status, 405);
    auto get = fetch(server.url("/b?x=1"));
    EXPECT_EQ(get.code, CURLE_OK);
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, std::string(3000, 'x'));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/a");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/b?x=1");
    EXPECT_EQ(requests[1].header("host"), server.hostPort());
    // libcurl sends Host and Accept by default; headerNames() lower-cases them and keeps the order
    // they were sent in.
    EXPECT_EQ(requests[1].headerNames(), (std::vector<std::string>{"host", "accept"}));
}

TEST(TestServers, FailureModes) {
    HttpServer server;
    server.setReply("HEAD", Reply::ResetConnection());
    server.setReply("DELETE", Reply::CloseConnection());
    server.setReply("GET", Reply::Status(204).after(20ms));
    // The reset reply closes with a TCP reset, which libcurl reports as a receive error rather
    // than an empty reply.
    EXPECT_EQ(fetch(server.url(), "HEAD").code, CURLE_RECV_ERROR);
    EXPECT_EQ(fetch(server.url()).status, 204);

    // A clean close without any answer makes libcurl report CURLE_GOT_NOTHING; DELETE is sent
    // through CUSTOMREQUEST.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    EXPECT_EQ(curl_easy_perform(curl), CURLE_GOT_NOTHING);
    curl_easy_cleanup(curl);
}

TEST(TestServers, RedirectChainFollowsToTheMethodsReply) {
    HttpServer server;
    server.setReply("GET", Reply::Status(201, 5));
    // /redirect/3 answers 302 to /redirect/2, then /1, then /0; /redirect/0 falls through to the
    // GET reply, so three hops end in 201.
    auto f = fetch(server.url("/redirect/3"), "GET", true);
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 201);
    EXPECT_EQ(f.redirects, 3);
    EXPECT_EQ(server.requests().back().target, "/redirect/0");
}

TEST(TestServers, TlsAndIpv6) {
    HttpServer tls({.tls = true});
    auto f = fetch(tls.url("/"));
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    ASSERT_TRUE(tls.requests().at(0).tls);
    EXPECT_NE(CertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);

    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    HttpServer v6({.host = "::1", .tls = true});
    EXPECT_EQ(v6.url(), "https://[::1]:" + std::to_string(v6.port()));
    EXPECT_EQ(fetch(v6.url("/")).status, 200);
}

TEST(TestServers, NeverAnsweringUntilStopped) {
    HttpServer server;
    server.setDefaultReply(Reply::NeverAnswer());
    // The client gives up on its own; the server's thread notices it left.
    EXPECT_EQ(fetch(server.url(), "GET", false, 200).code, CURLE_OPERATION_TIMEDOUT);

    // A client still waiting when the server stops is released at once.
    Fetched waiting;
    // The 60 s timeout means only stop() can end this request quickly. waitForRequests(2) also
    // counts the first, timed-out request, so it returns once this second request has been
    // recorded.
    std::thread client([&] { waiting = fetch(server.url(), "GET", false, 60000); });
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    server.stop();
    client.join();
    // Any error other than a timeout shows the client was released by stop() and did not simply
    // give up.
    EXPECT_NE(waiting.code, CURLE_OK);
    EXPECT_NE(waiting.code, CURLE_OPERATION_TIMEDOUT);
}

TEST(TestServers, StoppedServerRefusesAndRestartsOnTheSamePort) {
    HttpServer server;
    auto port = server.port();
    EXPECT_EQ(fetch(server.url()).status, 200);
    server.stop();
    EXPECT_FALSE(server.running());
    // After stop() the listening socket is closed, so the connect itself is refused.
    EXPECT_EQ(fetch(server.url()).code, CURLE_COULDNT_CONNECT);
    server.start();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(fetch(server.url()).status, 200);
    // The refused attempt is never accepted, and the accepted counter survives stop() and start(),
    // so the count is 2.
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(TestServers, ManyClientsAtOnce) {
    HttpServer server;
    // Eight concurrent 100000-byte replies, each delayed 5 ms. Every connection has its own server
    // thread, so the delays overlap instead of queuing.
    server.setReply("GET", Reply::Status(200, 100000).after(5ms));
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            if (fetch(server.url()).body.size() == 100000) ++ok;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace kelvam::testing
