#include "core/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "servers/test_servers.hpp"

namespace kelvam {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using kelvam::testing::HttpServer;
using kelvam::testing::Reply;

// Generous: a probe that must fail fast gets this and still returns at once.
constexpr auto kLong = 30s;
// Short: only for services that never answer.
constexpr auto kShort = 300ms;

std::vector<std::string> methods(const HttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method);
    return out;
}

std::vector<std::string> targets(const HttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
}

Profile profileFor(const HttpServer& server, std::string scheme, bool skip = false) {
    Profile p = NewProfile("本地服务");
    p.Scheme = std::move(scheme);
    p.Host = server.host();
    p.PortText = std::to_string(server.port());
    p.SkipTLSVerification = skip;
    return p;
}

std::string regexQuote(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]()*+?^$|\\{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST(Probe, AnyStatusToHeadIsReachableAndNoGetFollows) {
    for (int status : {200, 404, 405, 500}) {
        SCOPED_TRACE(status);
        HttpServer server;
        server.setReply("HEAD", Reply::Status(status));
        ProbeResult r = Probe({}, server.url(), false, kLong);
        EXPECT_TRUE(r.Reachable);
        EXPECT_EQ(r.StatusCode, status);
        EXPECT_EQ(r.Message, "");
        EXPECT_EQ(methods(server), std::vector<std::string>{"HEAD"});
    }
}

TEST(Probe, HeadWithoutResponseFallsBackToGet) {
    for (const Reply& head : {Reply::ResetConnection(), Reply::CloseConnection()}) {
        HttpServer server;
        server.setReply("HEAD", head);
        server.setReply("GET", Reply::Status(203, 10));
        ProbeResult r = Probe({}, server.url("/app"), false, kLong);
        EXPECT_TRUE(r.Reachable);
        EXPECT_EQ(r.StatusCode, 203);
        EXPECT_EQ(r.Message, "");
        EXPECT_EQ(methods(server), (std::vector<std::string>{"HEAD", "GET"}));
    }
}

TEST(Probe, SendsOnlyTheUserAgentBesideHost) {
    HttpServer server;
    server.setReply("HEAD", Reply::ResetConnection());
    ASSERT_TRUE(Probe({}, server.url(), false, kLong).Reachable);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.method);
        EXPECT_EQ(request.headerNames(), (std::vector<std::string>{"host", "user-agent"}));
        EXPECT_EQ(request.header("User-Agent"), "FenLor-KelVam-Native/2.0");
        EXPECT_EQ(request.header("Host"), server.hostPort());
    }
}

TEST(Probe, LargeBodyIsCutShortAndStillReachable) {
    for (std::size_t size : {std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        HttpServer server;
        server.setReply("HEAD", Reply::ResetConnection());
        server.setReply("GET", Reply::Status(200, size));
        ProbeResult r = Probe({}, server.url(), false, kLong);
        EXPECT_TRUE(r.Reachable);
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_EQ(r.Message, "");
    }
}

TEST(Probe, ClosedPortFailsWithTheLibrarysCause) {
    HttpServer server;
    server.stop();
    const std::string url = server.url();
    const std::string port = std::to_string(server.port());
    const std::string cause = "Failed to connect to 127\\.0\\.0\\.1 port " + port +
                              " after [0-9]+ ms: (Couldn't|Could not) connect to server";

    ProbeResult head = probeOnce({}, url, false, kLong, "HEAD");
    EXPECT_FALSE(head.Reachable);
    EXPECT_EQ(head.StatusCode, 0);
    EXPECT_THAT(head.Message, MatchesRegex("连接失败：Head \"" + regexQuote(url) + "\": " + cause));

    // Probe tries GET after the failed HEAD and reports the GET.
    ProbeResult r = Probe({}, url, false, kLong);
    EXPECT_FALSE(r.Reachable);
    EXPECT_THAT(r.Message, MatchesRegex("连接失败：Get \"" + regexQuote(url) + "\": " + cause));

    // A URL that merely contains the word is not mistaken for a time-out.
    EXPECT_THAT(Probe({}, url + "/timeout", false, kLong).Message, StartsWith("连接失败：Get"));
}

TEST(Probe, SilentServerTimesOutOnBothAttempts) {
    HttpServer server;
    server.setDefaultReply(Reply::NeverAnswer());
    ProbeResult r = Probe({}, server.url(), false, kShort);
    EXPECT_FALSE(r.Reachable);
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.Message, "连接超时");
    EXPECT_EQ(methods(server), (std::vector<std::string>{"HEAD", "GET"}));
}

TEST(Probe, SlowAnswerWithinTheTimeoutIsReachable) {
    HttpServer server;
    server.setReply("HEAD", Reply::Status(200).after(50ms));
    EXPECT_TRUE(Probe({}, server.url(), false, kLong).Reachable);
}

TEST(Probe, SelfSignedCertificateNeedsVerificationOff) {
    HttpServer server({.tls = true});
    ProbeResult verified = Probe({}, server.url(), false, kLong);
    EXPECT_FALSE(verified.Reachable);
    EXPECT_THAT(verified.Message, StartsWith("连接失败：Get \"" + server.url() + "\": "));
    EXPECT_THAT(verified.Message, HasSubstr("certificate"));
    EXPECT_EQ(server.requestCount(), 0u);

    ProbeResult skipped = Probe({}, server.url(), true, kLong);
    EXPECT_TRUE(skipped.Reachable);
    EXPECT_EQ(skipped.StatusCode, 200);
    EXPECT_EQ(methods(server), std::vector<std::string>{"HEAD"});
}

TEST(Probe, FollowsUpToTenRedirects) {
    HttpServer server;
    server.setReply("HEAD", Reply::Status(204));
    ProbeResult r = Probe({}, server.url("/redirect/10"), false, kLong);
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.StatusCode, 204);
    ASSERT_EQ(server.requestCount(), 11u);
    EXPECT_EQ(targets(server).back(), "/redirect/0");
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.header("User-Agent"), "FenLor-KelVam-Native/2.0");
    }
}

TEST(Probe, TooManyRedirectsIsAFailure) {
    HttpServer server;
    ProbeResult r = Probe({}, server.url("/redirect/11"), false, kLong);
    EXPECT_FALSE(r.Reachable);
    EXPECT_EQ(r.StatusCode, 0);
    // The failing request is the last one of the chain.
    EXPECT_THAT(r.Message, StartsWith("连接失败：Get \"" + server.url("/redirect/1") + "\": "));
    EXPECT_THAT(r.Message, HasSubstr("redirects"));
}

TEST(Probe, RedirectToAnotherServer) {
    HttpServer target;
    target.setReply("HEAD", Reply::Status(404));
    HttpServer origin;
    origin.setDefaultReply(Reply::Redirect(target.url("/moved"), 301));
    ProbeResult r = Probe({}, origin.url(), false, kLong);
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.StatusCode, 404);
    EXPECT_EQ(targets(target), std::vector<std::string>{"/moved"});
}

TEST(Probe, IPv6Loopback) {
    if (!kelvam::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    HttpServer server({.host = "::1"});
    server.setReply("HEAD", Reply::Status(500));
    ProbeResult r = Probe({}, "http://[::1]:" + std::to_string(server.port()) + "/", false, kLong);
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.StatusCode, 500);
}

TEST(Probe, InvalidAddressSendsNothing) {
    HttpServer server;
    const std::string port = std::to_string(server.port());
    for (const std::string& url : std::vector<std::string>{"", "127.0.0.1:" + port, " http://127.0.0.1:" + port,
                                   "http://127.0.0.1:" + port + "/\n", "http://127.0.0.1:" + port + "/a b",
                                   "http://[::1:" + port, ":" + port, "http://127.0.0.1:99999"}) {
        SCOPED_TRACE(url);
        ProbeResult r = Probe({}, url, false, kLong);
        EXPECT_EQ(r, (ProbeResult{false, 0, "地址无效"}));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(Probe, OtherSchemesFailWithoutTraffic) {
    HttpServer server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"/status", "连接失败：Get \"/status\": unsupported protocol scheme \"\""},
             {"localhost:" + port, "连接失败：Get \"localhost:" + port + "\": unsupported protocol scheme \"localhost\""},
             {"ftp://127.0.0.1:" + port + "/", "连接失败：Get \"ftp://127.0.0.1:" + port + "/\": unsupported protocol scheme \"ftp\""},
             {"http://user:secret@127.0.0.1:1/x", "连接失败：Get \"http://user:***@127.0.0.1:1/x\": "},
         }) {
        SCOPED_TRACE(c.url);
        ProbeResult r = Probe({}, c.url, false, kLong);
        EXPECT_FALSE(r.Reachable);
        EXPECT_THAT(r.Message, StartsWith(c.message));
        EXPECT_THAT(r.Message, Not(HasSubstr("secret")));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(Probe, UnusableMethodIsRefusedBeforeAnyRequest) {
    HttpServer server;
    ProbeResult r = probeOnce({}, server.url(), false, kLong, "BAD METHOD");
    EXPECT_EQ(r, (ProbeResult{false, 0, "net/http: invalid method \"BAD METHOD\""}));
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(Probe, StopTokenAbandonsAProbe) {
    HttpServer server;
    server.setDefaultReply(Reply::NeverAnswer());
    std::stop_source stop;
    std::thread canceller([&] {
        if (server.waitForRequests(1, kLong)) stop.request_stop();
    });
    ProbeResult r = Probe(stop.get_token(), server.url(), false, 60s);
    canceller.join();
    EXPECT_FALSE(r.Reachable);
    EXPECT_THAT(r.Message, StartsWith("连接失败："));
}

TEST(Probe, ConcurrentProbesShareNothing) {
    HttpServer plain;
    plain.setReply("HEAD", Reply::ResetConnection());
    plain.setReply("GET", Reply::Status(200, 4096));
    HttpServer tls({.tls = true});
    std::atomic<int> reachable{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const HttpServer& server = i % 2 == 0 ? plain : tls;
            if (Probe({}, server.url(), true, kLong).Reachable) ++reachable;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(reachable.load(), 8);
}

TEST(ReadableNetworkError, Wording) {
    EXPECT_EQ(readableNetworkError(std::nullopt), "");
    EXPECT_EQ(readableNetworkError(NetworkError{"Head \"http://a\": x", "x", true}), "连接超时");
    EXPECT_EQ(readableNetworkError(NetworkError{"Get \"http://a\": Connection Timeout", "Connection Timeout", false}),
              "连接超时");
    EXPECT_EQ(readableNetworkError(NetworkError{"Get \"http://timeout\": refused", "refused", false}),
              "连接失败：Get \"http://timeout\": refused");
}

class ResolveOrigin : public ::testing::Test {};

TEST_F(ResolveOrigin, FixedSchemes) {
    HttpServer http;
    http.setReply("HEAD", Reply::Status(404));
    auto r = ResolveReachableOrigin({}, profileFor(http, "HTTP"));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Scheme, "HTTP");
    EXPECT_EQ((*r)->Origin, http.url());
    EXPECT_EQ((*r)->Probe, (ProbeResult{true, 404, ""}));

    HttpServer https({.tls = true});
    r = ResolveReachableOrigin({}, profileFor(https, "HTTPS", true));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Scheme, "HTTPS");
    EXPECT_EQ((*r)->Origin, https.url());

    // Verification stays on unless asked, and HTTPS is not tried for "HTTP".
    r = ResolveReachableOrigin({}, profileFor(https, "HTTPS", false));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    r = ResolveReachableOrigin({}, profileFor(https, "HTTP", true));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

TEST_F(ResolveOrigin, AutomaticPrefersHttp) {
    HttpServer http;
    auto r = ResolveReachableOrigin({}, profileFor(http, "自动", true));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Scheme, "HTTP");
    EXPECT_EQ((*r)->Origin, http.url());
    EXPECT_EQ(http.connectionCount(), 1u);
}

TEST_F(ResolveOrigin, AutomaticReachesHttpsOnlyAfterHttpFails) {
    HttpServer https({.tls = true});
    auto r = ResolveReachableOrigin({}, profileFor(https, "自动", true));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Scheme, "HTTPS");
    EXPECT_EQ((*r)->Origin, https.url());
    EXPECT_EQ((*r)->Probe, (ProbeResult{true, 200, ""}));
    // Plain HEAD and GET were refused by the TLS handshake; then one HEAD over TLS.
    EXPECT_EQ(https.connectionCount(), 3u);
    EXPECT_EQ(methods(https), std::vector<std::string>{"HEAD"});

    // With verification on the self-signed service is never reached: four attempts.
    HttpServer strict({.tls = true});
    r = ResolveReachableOrigin({}, profileFor(strict, "自动", false));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(strict.connectionCount(), 4u);
}

TEST_F(ResolveOrigin, HttpAttemptKeepsVerificationOnAcrossRedirects) {
    HttpServer https({.tls = true});
    HttpServer http;
    http.setDefaultReply(Reply::Redirect(https.url("/"), 302));
    for (const char* scheme : {"HTTP", "自动"}) {
        SCOPED_TRACE(scheme);
        auto r = ResolveReachableOrigin({}, profileFor(http, scheme, true));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(https.requestCount(), 0u);
}

TEST_F(ResolveOrigin, IPv6HostIsBracketed) {
    if (!kelvam::testing::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    HttpServer server({.host = "::1"});
    auto r = ResolveReachableOrigin({}, profileFor(server, "自动"));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Origin, "http://[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(server.requests().at(0).header("Host"), server.hostPort());
}

TEST_F(ResolveOrigin, NothingListeningIsAbsentWithoutError) {
    HttpServer server;
    Profile p = profileFor(server, "自动", true);
    server.stop();
    auto r = ResolveReachableOrigin({}, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

TEST_F(ResolveOrigin, InvalidProfileIsAnErrorAndSendsNothing) {
    HttpServer server;
    struct Case {
        std::string host;
        std::string port;
        std::string message;
    };
    const std::string port = std::to_string(server.port());
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1/admin", port, "请输入有效的 IP 地址或主机名"},
             {"127.0.0.1 ", "0", "端口必须在 1 到 65535 之间"},
             {"127.0.0.1", "65536", "端口必须在 1 到 65535 之间"},
             {"my host", "x", "请输入有效的 IP 地址或主机名"},
         }) {
        SCOPED_TRACE(c.host + ":" + c.port);
        Profile p = profileFor(server, "自动");
        p.Host = c.host;
        p.PortText = c.port;
        auto r = ResolveReachableOrigin({}, p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ResolveOrigin, ProfileIsValidatedBeforeUse) {
    HttpServer server;
    Profile p = profileFor(server, "HTTP");
    p.Host = "  127.0.0.1\t";
    auto r = ResolveReachableOrigin({}, p);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->Origin, server.url());
}

}  // namespace
}  // namespace kelvam
