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

// An error for an invalid profile, nullopt when no attempt reached the
// service, otherwise the protocol and origin that answered.
Result<std::optional<ResolvedOrigin>> ResolveReachableOrigin(
    std::stop_token stop, const Profile& profile,
    std::chrono::milliseconds timeout = kOriginProbeTimeout);

}  // namespace kelvam
