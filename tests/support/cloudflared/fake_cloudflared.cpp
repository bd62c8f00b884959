// The stand-in tunnel client. It answers --version like the real client and,
// for any other command line, prints the real client's quick-tunnel output on
// its standard error, in the shape and order the real one does, as steered by
// the environment variables of fake_cloudflared.hpp. SIGINT and SIGTERM end it
// gracefully with status 0, as they end the real client.

#include "fake_cloudflared.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Needed so the record can list the whole environment in its order.
extern char** environ;

namespace fc = kelvam::fake_cloudflared;

namespace {

constexpr std::string_view kDomain = "trycloudflare.com";

// An unset variable and an empty one both give the fallback, so no variable read here can select
// an empty value.
std::string envOr(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The whole value must be a decimal number. For example, "12ms" or "" gives the fallback, while
// "-5" gives -5.
long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return end && *end == '\0' ? n : fallback;
}

// Only the exact text "1" turns a flag on, so "true" or "yes" leave it off.
bool envFlag(const char* name) { return envOr(name, "") == "1"; }

// SIGINT, plus SIGTERM unless that signal is ignored. main blocks this set, so the signals stay
// pending until a sigtimedwait call takes them.
sigset_t stopSignals;
bool ignoreSigterm = false;

// UTC to the second, as YYYY-MM-DDThh:mm:ssZ: 20 characters, which fits the 32-byte buffer.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Loops over partial writes and retries after EINTR. Any other write error ends the process at
// once with status 3.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);  // the reader has gone
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Declared ahead because the pause helpers and the Printer need it before Printer is defined.
void gracefulExit(int sig);

// Pauses, ending gracefully when a stop signal arrives meanwhile.
void pauseFor(long ms) {
    // Even a zero pause polls for a pending stop signal, so a signal that came earlier is honoured
    // at the next step boundary.
    if (ms <= 0) {
        timespec zero{0, 0};
        int sig = sigtimedwait(&stopSignals, nullptr, &zero);
        if (sig > 0) gracefulExit(sig);
        return;
    }
    // For example, 1500 ms becomes {1 s, 500000000 ns}.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    int sig = sigtimedwait(&stopSignals, nullptr, &left);
    if (sig > 0) gracefulExit(sig);
}

// Waits for a stop signal, at most `limitSeconds`.
[[noreturn]] void waitForStop(long limitSeconds) {
    // A stop signal ends the process gracefully. When the limit passes (EAGAIN), it exits with
    // status 0 and prints no shutdown lines.
    timespec left{limitSeconds, 0};
    while (true) {
        int sig = sigtimedwait(&stopSignals, nullptr, &left);
        if (sig > 0) gracefulExit(sig);
        if (sig < 0 && errno == EAGAIN) std::_Exit(0);
    }
}

// Out is used only for the four lines of the address box, and it matters only in split mode.
enum class Stream { Err, Out };

// Reads its settings once, when constructed in main after the record is written.
struct Printer {
    bool crlf = envFlag(fc::kCrlfVar);
    bool chunked = envFlag(fc::kChunkedVar);
    std::string streamMode = envOr(fc::kStreamVar, "stderr");

    // Any unrecognised stream value behaves like "stderr".
    int fdFor(Stream s) const {
        if (streamMode == "stdout") return STDOUT_FILENO;
        if (streamMode == "split") return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
        return STDERR_FILENO;
    }

    // Appends the line ending, then in chunked mode writes the line in thirds with 2 ms pauses
    // between them. A stop signal during a pause prints the shutdown lines straight after the
    // partial line.
    void raw(std::string_view text, Stream s = Stream::Err) const {
        std::string line(text);
        line += crlf ? "\r\n" : "\n";
        int fd = fdFor(s);
        if (!chunked || line.size() < 3) {
            writeAll(fd, line);
            return;
        }
        // For example, a 100-byte line goes out as 33, 33 and 34 bytes. Lines under 3 bytes are
        // written whole because their third would be empty.
        std::size_t third = line.size() / 3;
        writeAll(fd, std::string_view(line).substr(0, third));
        pauseFor(2);
        writeAll(fd, std::string_view(line).substr(third, third));
        pauseFor(2);
        writeAll(fd, std::string_view(line).substr(2 * third));
    }

    // A log line: time stamp, level, message.
    void log(std::string_view level, std::string_view message, Stream s = Stream::Err) const {
        raw(timestamp() + " " + std::string(level) + " " + std::string(message), s);
    }
};

// Set in main before the first pause. Until then, gracefulExit leaves with status 0 and prints
// nothing, as in a hung --version run.
Printer* printer = nullptr;

// Prints the shutdown lines with the printer's line ending, chunking and stream, then exits with
// status 0.
void gracefulExit(int sig) {
    if (!printer) std::_Exit(0);
    const Printer& p = *printer;
    p.log("INF", std::string("Initiating graceful shutdown due to signal ") +
                     (sig == SIGINT ? "interrupt" : "terminated") + " ...");
    p.log("ERR", "Failed to serve tunnel connection error=\"context canceled\" connIndex=0 event=0 ip=198.41.192.67");
    p.log("ERR", "Connection terminated connIndex=0");
    p.log("ERR", "no more connections active and exiting");
    p.log("INF", "Tunnel server stopped");
    p.log("INF", "Metrics server stopped");
    std::_Exit(0);
}

std::string publicURL() {
    return "https://" + envOr(fc::kLabelVar, std::string(fc::kDefaultLabel)) + "." + std::string(kDomain);
}

void printIntro(const Printer& p) {
    p.log("INF",
          "Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way "
          "to experiment and try it out. However, be aware that these account-less Tunnels have no uptime "
          "guarantee, are subject to the Cloudflare Online Services Terms of Use "
          "(https://www.cloudflare.com/website-terms/), and Cloudflare reserves the right to investigate "
          "your use of Tunnels for violations of such terms. If you intend to use Tunnels in production you "
          "should use a pre-created named tunnel by following: "
          "https://developers.cloudflare.com/cloudflare-one/connections/connect-apps");
    p.log("INF", "Requesting new quick Tunnel on " + std::string(kDomain) + "...");
}

// Sizes the box from the longer of the title and the address, plus 4. A row is "|  " + text +
// padding + "|", which is width + 2 characters, the same as the rule. For example, with a
// 100-character address, width is 104 and every box line is 106 characters.
void printBanner(const Printer& p) {
    const std::string title = "Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):";
    const std::string url = publicURL();
    std::size_t width = std::max(title.size(), url.size()) + 4;
    auto row = [&](const std::string& text) {
        return "|  " + text + std::string(width - 2 - text.size(), ' ') + "|";
    };
    std::string rule = "+" + std::string(width, '-') + "+";
    // In split mode, only these four lines reach stdout.
    p.log("INF", rule, Stream::Out);
    p.log("INF", row(title), Stream::Out);
    p.log("INF", row(url), Stream::Out);
    p.log("INF", rule, Stream::Out);
    p.log("INF", "Version 2026.8.2 (Checksum f293c1e0b7d54a8e9c6f0a1b2c3d4e5f60718293a4b5c6d7e8f9011223344556)");
    p.log("INF", "GOOS: linux, GOVersion: go1.24.6, GoArch: amd64");
    p.log("INF", "Settings: map[config:empty.yml ha-connections:1 loglevel:info metrics:127.0.0.1:0 no-autoupdate:true protocol:quic]");
    p.log("INF", "Generated Connector ID: 5b8e3f0c-8a1d-4c2e-9f3a-7d6b5c4e3f21");
    p.log("INF", "Initial protocol quic");
    p.log("INF", "Starting metrics server on 127.0.0.1:41235/metrics");
}

void printRegistrations(const Printer& p) {
    static const char* const locations[] = {"iad03", "iad08", "ewr11", "ewr02"};
    long count = envNumber(fc::kConnectionsVar, 4);
    for (long i = 0; i < count; ++i) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "Registered tunnel connection connIndex=%ld connection=33711195-0b03-445f-bff7-24b3cbe473e%ld "
                      "event=0 ip=198.41.192.%ld location=%s protocol=quic",
                      i, i % 10, 67 + i, locations[i % 4]);
        p.log("INF", line);
    }
}

// The keys must match the ones ReadRecord in the header reads. An empty argv gives an empty
// executable and no arguments, and a failed getcwd gives an empty working directory.
std::string jsonText(const std::vector<std::string>& argv, int grandchild) {
    nlohmann::json j;
    j["executable"] = argv.empty() ? std::string() : argv[0];
    j["arguments"] = std::vector<std::string>(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    j["environment"] = env;
    char cwd[4096];
    j["workingDirectory"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    j["pid"] = static_cast<int>(::getpid());
    j["processGroup"] = static_cast<int>(::getpgrp());
    j["grandchildPid"] = grandchild;
    // Arguments and environment may hold any bytes; keep them readable.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Does nothing without a record path. Writing a per-pid temporary file and then renaming it means
// a reader sees either no file or a complete one. A failed open or rename exits with status 4.
void writeRecord(const std::vector<std::string>& argv, int grandchild) {
    std::string path = envOr(fc::kRecordVar, "");
    if (path.empty()) return;
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::_Exit(4);
    writeAll(fd, jsonText(argv, grandchild));
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(4);
}

// Returns the child's pid, or 0 when fork fails, which is the same value as having no grandchild.
// The child keeps the caller's process group and re-runs this program with --fake-grandchild, and
// main handles that argument before anything else. The blocked signal mask survives fork and exec,
// so SIGINT and SIGTERM stay pending in the grandchild instead of ending it.
int startGrandchild(const char* self) {
    pid_t pid = ::fork();
    if (pid != 0) return pid > 0 ? pid : 0;
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execl(self, self, "--fake-grandchild", static_cast<char*>(nullptr));
    std::_Exit(127);
}

// A hang waits up to 120 s and prints nothing. A stop signal ends it silently, because the printer
// is not yet set.
[[noreturn]] void answerVersion() {
    if (envFlag(fc::kHangVersionVar)) {
        waitForStop(120);
    }
    std::string text = envOr(fc::kVersionTextVar, std::string(fc::kVersionOutput)) + "\n";
    // envOr treats an empty value as unset, so a value that is set but empty is handled here: the
    // output is nothing at all, not even a line feed.
    if (std::getenv(fc::kVersionTextVar) && !*std::getenv(fc::kVersionTextVar)) text.clear();
    writeAll(STDOUT_FILENO, text);
    std::_Exit(static_cast<int>(envNumber(fc::kVersionExitVar, 0)));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    // This branch sleeps and exits before any signal setup or output.
    if (argc == 2 && args[1] == "--fake-grandchild") {
        ::sleep(120);
        return 0;
    }

    // Stop signals are taken synchronously at every pause; nothing is
    // interrupted halfway through a line.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    // With the flag set, SIGTERM is discarded and left out of the waited set. SIGINT alone still
    // ends the process gracefully.
    ignoreSigterm = envFlag(fc::kIgnoreSigtermVar);
    if (ignoreSigterm) {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        sigaddset(&stopSignals, SIGTERM);
    }
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_DFL);

    // Matches only when --version is the sole argument. This happens before the record is written,
    // so a version run never writes one.
    if (argc == 2 && args[1] == "--version") answerVersion();

    // The grandchild starts before the record is written, so its pid is in the record.
    int grandchild = envFlag(fc::kGrandchildVar) ? startGrandchild(argv[0]) : 0;
    writeRecord(args, grandchild);

    Printer p;
    // From here on, a stop signal prints the shutdown lines.
    printer = &p;
    const std::string mode = envOr(fc::kModeVar, std::string(fc::kOnline));
    const long step = envNumber(fc::kStepDelayVar, 0);
    const long connect = envNumber(fc::kConnectDelayVar, 0);
    // Used only by exit-while-connecting and exit1-after-online. The other failing modes return 1
    // regardless.
    const int exitCode = static_cast<int>(envNumber(fc::kExitCodeVar, 1));

    pauseFor(step);
    printIntro(p);
    pauseFor(step);

    // Only the intro is ever printed. The wait does not return.
    if (mode == fc::kNeverConnect) waitForStop(3600);
    if (mode == fc::kExitWhileConnecting) {
        p.log("ERR", "Failed to create new quic connection error=\"failed to dial to edge with quic: timeout: no recent network activity\" connIndex=0 event=0 ip=198.41.192.67");
        return exitCode;
    }
    if (mode == fc::kFatalNoNetwork) {
        // Printed raw: no time stamp and no level.
        p.raw(fc::kFatalNoNetworkLine);
        return 1;
    }
    if (mode == fc::kRateLimited) {
        p.log("ERR",
              "Error unmarshaling QuickTunnel response: error code: 1015 error=\"invalid character 'e' looking "
              "for beginning of value\" status_code=\"429 Too Many Requests\"");
        p.raw(fc::kRateLimitedFatalLine);
        return 1;
    }

    if (mode == fc::kOnlineEdgeFirst) {
        printRegistrations(p);
        pauseFor(connect);
        printBanner(p);
    } else {
        printBanner(p);
        // Waits after the banner, so no registration lines ever appear.
        if (mode == fc::kAddressOnly) waitForStop(3600);
        pauseFor(connect);
        printRegistrations(p);
    }
    pauseFor(step);

    if (mode == fc::kExit0AfterOnline) {
        p.log("INF", "Tunnel server stopped");
        return 0;
    }
    if (mode == fc::kExit1AfterOnline) {
        p.log("ERR", "Serve tunnel error error=\"connection with edge closed\" connIndex=0 event=0 ip=198.41.192.67");
        return exitCode;
    }
    if (mode == fc::kOriginUnreachable) {
        p.log("ERR",
              " error=\"Unable to reach the origin service. The service may be down or it may not be responding "
              "to traffic from cloudflared: dial tcp 127.0.0.1:3000: connect: connection refused\" "
              "cfRay=8f1c0d2e3a4b5c6d-FRA connIndex=0 event=1 ingressRule=0 originService=http://127.0.0.1:3000");
        p.log("ERR",
              "Request failed error=\"Unable to reach the origin service. The service may be down or it may not "
              "be responding to traffic from cloudflared: dial tcp 127.0.0.1:3000: connect: connection refused\" "
              "connIndex=0 dest=" + publicURL() + "/ event=0 ip=198.41.192.67 type=http");
    } else if (mode == fc::kWarnings) {
        // Built with raw because kWarningLine already starts with its level.
        p.raw(timestamp() + " " + std::string(fc::kWarningLine));
        p.log("WRN", "ICMP proxy feature is disabled error=\"cannot create ICMPv4 proxy: ICMP proxy is not implemented\"");
        // The leading space leaves two spaces after WRN, which gives the empty-message case.
        p.log("WRN", " the connection is slow");
    } else if (mode == fc::kFlood) {
        // Batches lines and writes each batch once it passes 60000 bytes. This bypasses chunked
        // mode, but the CRLF setting still applies. A line count of zero or less prints only the
        // end line.
        long lines = envNumber(fc::kFloodLinesVar, 10000);
        std::string burst;
        for (long i = 0; i < lines; ++i) {
            burst += timestamp() + " INF Updated to new configuration config=\"{}\" version=" + std::to_string(i) +
                     (p.crlf ? "\r\n" : "\n");
            if (burst.size() > 60000) {
                writeAll(p.fdFor(Stream::Err), burst);
                burst.clear();
            }
        }
        writeAll(p.fdFor(Stream::Err), burst);
        p.raw(timestamp() + " " + std::string(fc::kFloodEndLine));
    } else if (mode == fc::kHugeLine) {
        // The line is exactly `bytes` long. The prefix is 25 characters (the 20-character stamp
        // plus " WRN "), so the default 1048576 adds 1048551 'x'. A smaller size cuts into the
        // prefix: 10 keeps only the first 10 characters of the stamp.
        long bytes = envNumber(fc::kHugeBytesVar, 1048576);
        std::string line = timestamp() + " WRN ";
        if (static_cast<long>(line.size()) < bytes) line.append(static_cast<std::size_t>(bytes) - line.size(), 'x');
        line.resize(static_cast<std::size_t>(bytes));
        p.raw(line);
        p.raw(timestamp() + " " + std::string(fc::kAfterHugeLine));
    }
    // Every mode that reaches this point waits up to an hour for a stop signal. If none arrives,
    // it exits silently with status 0.
    waitForStop(3600);
}
