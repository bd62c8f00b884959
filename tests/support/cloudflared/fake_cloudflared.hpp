#pragma once

// Control of the stand-in tunnel client (fake_cloudflared), shared by the
// program and the tests that run it. The client is steered by environment
// variables of its own names: a session replaces HOME, USERPROFILE, TEMP and
// TMP in its child's environment, so none of those can carry control.

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvam::fake_cloudflared {

// ---- Environment variables ------------------------------------------------

// What the client does; one of the modes below (default kOnline).
inline constexpr const char* kModeVar = "FAKE_CLOUDFLARED_MODE";
// File that receives the JSON record of the client's arguments, environment
// and working directory. Written atomically (temporary file + rename) before
// anything is printed, so a test can wait for the file to appear. A --version
// run never writes it.
inline constexpr const char* kRecordVar = "FAKE_CLOUDFLARED_RECORD";
// The label of the public address (default kDefaultLabel): the address is
// "https://" + label + ".trycloudflare.com".
inline constexpr const char* kLabelVar = "FAKE_CLOUDFLARED_LABEL";
// Pause in milliseconds before each step of the output (default 0).
inline constexpr const char* kStepDelayVar = "FAKE_CLOUDFLARED_STEP_MS";
// Extra pause in milliseconds between the address and the edge registration,
// whichever comes first (default 0).
inline constexpr const char* kConnectDelayVar = "FAKE_CLOUDFLARED_CONNECT_MS";
// Number of "Registered tunnel connection" lines printed in a row (default 4).
inline constexpr const char* kConnectionsVar = "FAKE_CLOUDFLARED_CONNECTIONS";
// Where lines go: "stderr" (default, like the real client), "stdout", or
// "split" (the address box on stdout, everything else on stderr).
inline constexpr const char* kStreamVar = "FAKE_CLOUDFLARED_STREAM";
// "1": end lines with CR LF instead of LF.
inline constexpr const char* kCrlfVar = "FAKE_CLOUDFLARED_CRLF";
// "1": write every line in three pieces with a short pause between them.
inline constexpr const char* kChunkedVar = "FAKE_CLOUDFLARED_CHUNKED";
// "1": SIGTERM is ignored (SIGINT still ends the client gracefully).
inline constexpr const char* kIgnoreSigtermVar = "FAKE_CLOUDFLARED_IGNORE_SIGTERM";
// "1": start a grandchild in the client's process group before anything
// else. It sleeps (at most 120 s), with its standard streams on /dev/null;
// its pid is in the record as "grandchildPid".
inline constexpr const char* kGrandchildVar = "FAKE_CLOUDFLARED_GRANDCHILD";
// Status of the modes that end with a failure (default 1).
inline constexpr const char* kExitCodeVar = "FAKE_CLOUDFLARED_EXIT_CODE";
// Number of lines of kFlood (default 10000).
inline constexpr const char* kFloodLinesVar = "FAKE_CLOUDFLARED_FLOOD_LINES";
// Length in bytes, line ending excluded, of the long line of kHugeLine
// (default 1048576).
inline constexpr const char* kHugeBytesVar = "FAKE_CLOUDFLARED_HUGE_BYTES";
// --version: "1" hangs (at most 120 s) instead of answering.
inline constexpr const char* kHangVersionVar = "FAKE_CLOUDFLARED_HANG_VERSION";
// --version: the text printed on stdout instead of kVersionOutput (a line
// feed is added), and the exit status (default 0).
inline constexpr const char* kVersionTextVar = "FAKE_CLOUDFLARED_VERSION_TEXT";
inline constexpr const char* kVersionExitVar = "FAKE_CLOUDFLARED_VERSION_EXIT";

// ---- Modes ------------------------------------------------------------------
// Unless said otherwise a mode keeps running after its output until SIGINT or
// SIGTERM, which end it gracefully: a few normal ERR lines
// ("ERR Connection terminated connIndex=0", "ERR no more connections active
// and exiting") and exit status 0.

// Banner with the address, then the edge registrations.
inline constexpr std::string_view kOnline = "online";
// The edge registrations first, then the banner with the address.
inline constexpr std::string_view kOnlineEdgeFirst = "online-edge-first";
// Only the address banner, never an edge registration.
inline constexpr std::string_view kAddressOnly = "address-only";
// Requests a tunnel and then prints nothing more.
inline constexpr std::string_view kNeverConnect = "never-connect";
// Online, then exits with status 0 (after the step delay).
inline constexpr std::string_view kExit0AfterOnline = "exit0-after-online";
// Online, then one ERR line and exit with kExitCodeVar (default 1).
inline constexpr std::string_view kExit1AfterOnline = "exit1-after-online";
// Requests a tunnel, prints one ERR line and exits with kExitCodeVar
// (default 1) before any address or registration.
inline constexpr std::string_view kExitWhileConnecting = "exit-while-connecting";
// The real client without network: the raw fatal line kFatalNoNetworkLine
// (which holds the API host's https address) and exit status 1.
inline constexpr std::string_view kFatalNoNetwork = "fatal-no-network";
// The rate-limit ERR line, then the raw fatal "failed to unmarshal quick
// Tunnel: ..." line and exit status 1.
inline constexpr std::string_view kRateLimited = "rate-limited";
// Online, then the two ERR lines of an origin the edge cannot reach.
inline constexpr std::string_view kOriginUnreachable = "origin-unreachable";
// Online, then warning lines: kWarningLine (a plain WRN line), a WRN line
// with an error= field, and a WRN line with an empty message ("WRN  ...").
inline constexpr std::string_view kWarnings = "warnings";
// Online, then kFloodLinesVar INF lines written in large bursts, then
// kFloodEndLine (a WRN line).
inline constexpr std::string_view kFlood = "flood";
// Online, then one line of kHugeBytesVar bytes that starts with a time stamp
// and " WRN " and is padded with 'x', then kAfterHugeLine (a WRN line).
inline constexpr std::string_view kHugeLine = "huge-line";

// ---- Texts ------------------------------------------------------------------
inline constexpr std::string_view kDefaultLabel = "induction-requiring-pointing-bay";
inline constexpr std::string_view kVersionOutput =
    "cloudflared version 2026.8.2 (built 2026-08-20-10:54 UTC)";
inline constexpr std::string_view kFatalNoNetworkLine =
    "failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: "
    "lookup api.trycloudflare.com: no such host";
inline constexpr std::string_view kRateLimitedFatalLine =
    "failed to unmarshal quick Tunnel: invalid character 'e' looking for beginning of value";
inline constexpr std::string_view kWarningLine =
    "WRN The user running cloudflared process has a GID (group ID) that is not within "
    "ping_group_range. You might need to add that user to a group within that range, or "
    "instead update the range to encompass a group the user is already in by modifying "
    "/proc/sys/net/ipv4/ping_group_range. Otherwise cloudflared will not be able to ping "
    "this network";
inline constexpr std::string_view kFloodEndLine = "WRN flood finished";
inline constexpr std::string_view kAfterHugeLine = "WRN after the long line";

// ---- Record -----------------------------------------------------------------

// What one run of the client was given.
struct Record {
    std::vector<std::string> arguments;    // argv[1..]
    std::string executable;                // argv[0]
    std::vector<std::string> environment;  // "NAME=value", in order
    std::string workingDirectory;
    int pid = 0;
    int processGroup = 0;
    int grandchildPid = 0;  // 0 without kGrandchildVar

    // The value of the first environment entry named exactly `name`.
    std::optional<std::string> Env(std::string_view name) const {
        for (const auto& e : environment) {
            if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
                return e.substr(name.size() + 1);
        }
        return std::nullopt;
    }
};

// Reads a record; nullopt when the file is missing or not a complete record.
inline std::optional<Record> ReadRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        auto j = nlohmann::json::parse(text.str());
        Record r;
        r.executable = j.at("executable").get<std::string>();
        r.arguments = j.at("arguments").get<std::vector<std::string>>();
        r.environment = j.at("environment").get<std::vector<std::string>>();
        r.workingDirectory = j.at("workingDirectory").get<std::string>();
        r.pid = j.at("pid").get<int>();
        r.processGroup = j.at("processGroup").get<int>();
        r.grandchildPid = j.at("grandchildPid").get<int>();
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Waits until the record exists (the client writes it before any output).
inline std::optional<Record> WaitForRecord(const std::string& path,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto r = ReadRecord(path)) return r;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The public address the client prints for `label`.
inline std::string PublicURL(std::string_view label = kDefaultLabel) {
    return "https://" + std::string(label) + ".trycloudflare.com";
}

}  // namespace kelvam::fake_cloudflared
