#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/profile.hpp"
#include "core/result.hpp"

namespace kelvam {

struct ProbeResult {
    bool Reachable = false;
    int StatusCode = 0;
    std::string Message;

    bool operator==(const ProbeResult&) const = default;
};

struct ResolvedOrigin {
    std::string Scheme;  // "HTTP" or "HTTPS"
    std::string Origin;
    ProbeResult Probe;
};

inline constexpr std::chrono::milliseconds kOriginProbeTimeout{4000};
inline constexpr std::chrono::milliseconds kPublicProbeTimeout{5000};

// Probes never fail as operations: every problem is a not-reachable result.
// The stop token lets a caller abandon a probe early. Safe on any thread;
// nothing is shared between attempts.
ProbeResult Probe(std::stop_token stop, const std::string& url, bool skipVerify,
                  std::chrono::milliseconds timeout);
ProbeResult probeOnce(std::stop_token stop, const std::string& url, bool skipVerify,
                      std::chrono::milliseconds timeout, const std::string& method);

// A request that brought no response. The message names the method, the URL
// and the HTTP library's own cause, e.g.
// `Head "http://127.0.0.1:9": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`.
struct NetworkError {
    std::string message;
    std::string cause;       // the library's own text alone
    bool timedOut = false;   // the attempt ran out of time
};

// The user's text for a failed request: empty for no error, "连接超时" for a
// time-out, otherwise "连接失败：" followed by the error's message.
std::string readableNetworkError(const std::optional<NetworkError>& error);

// An error for an invalid profile, nullopt when no attempt reached the
// service, otherwise the protocol and origin that answered.
Result<std::optional<ResolvedOrigin>> ResolveReachableOrigin(
    std::stop_token stop, const Profile& profile,
    std::chrono::milliseconds timeout = kOriginProbeTimeout);

}  // namespace kelvam
