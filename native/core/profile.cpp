/*
 * Builds, repairs, patches and validates service profiles, and turns them into origin URLs and
 * Host header values. Page JSON goes through DecodeProfilePatch into a ProfilePatch, ApplyPatch
 * folds it into a Profile, and ValidateProfile first runs NormalizeLoose to fill defaults, then
 * checks host and port and rewrites both in canonical form. OriginURL and HostHeader validate
 * again on every call, so they accept an unvalidated profile. NewID makes UUID-shaped identifiers
 * from getrandom, then /dev/urandom, then a clock-and-counter mix. The only shared state is the
 * fallback's atomic counter.
 */
#include "core/profile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace kelvam {
namespace {

constexpr std::size_t kMaxName = 80;
constexpr std::size_t kMaxHost = 255;
constexpr std::size_t kMaxPortText = 5;
constexpr std::string_view kUnnamed = "未命名服务";
constexpr std::string_view kProvider = "Cloudflare";
constexpr std::string_view kAutoScheme = "自动";
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::string_view kDefaultPort = "3000";

constexpr std::string_view kBadHost = "请输入有效的 IP 地址或主机名";
constexpr std::string_view kBadPort = "端口必须在 1 到 65535 之间";
constexpr std::string_view kNoScheme = "无法自动识别本地服务是 HTTP 还是 HTTPS";

// getrandom may return fewer bytes than asked, so it loops until all n are filled; EINTR is
// retried, and any other error returns false so NewID can try the device.
bool fillFromGetrandom(unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A zero-byte or failed read ends the loop, and the result is true only when all n bytes arrived;
// the descriptor is closed on every path after a successful open.
bool fillFromDevice(unsigned char* buf, std::size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

// Last resort when the kernel gives no randomness at all (a seccomp filter,
// no /dev). Identifiers only have to be unique, not secret, so a per-process
// counter mixed with the clock and std::random_device keeps them distinct.
void fillFallback(unsigned char* buf, std::size_t n) {
    // Shared by all threads; fetch_add hands each call a different seed input, so two calls with
    // the same clock reading still seed differently.
    static std::atomic<std::uint64_t> counter{0};
    std::random_device device;
    std::seed_seq seed{static_cast<std::uint64_t>(device()),
                       static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                       static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                       counter.fetch_add(1), static_cast<std::uint64_t>(::getpid())};
    std::mt19937_64 engine(seed);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(engine());
    const std::uint64_t c = counter.load();
    // XORs the counter's low bytes into the last up to eight bytes, low byte into buf[n-1], so
    // different counter values change the output bytes themselves.
    for (std::size_t i = 0; i < 8 && i < n; ++i) buf[n - 1 - i] ^= static_cast<unsigned char>(c >> (8 * i));
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool containsAny(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

// Reads an optional sign followed by one or more ASCII digits and nothing
// else. Values beyond the port range saturate, so the caller's range check
// rejects them without overflow.
std::optional<long> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (!isASCIIDigit(c)) return std::nullopt;
        // Saturation: once value passes 100000 it stops growing. For "9999999" it climbs to 999999
        // and then stays there, well inside long and well above 65535.
        if (value <= 100000) value = value * 10 + (c - '0');
    }
    // "-0" and "+0" yield 0, which the range check in ValidateProfile rejects like any negative.
    return negative ? -value : value;
}

}  // namespace

std::string NewID() {
    unsigned char b[16];
    // The fallback runs only when both kernel sources fail.
    if (!fillFromGetrandom(b, sizeof b) && !fillFromDevice(b, sizeof b)) fillFallback(b, sizeof b);
    // These two lines set the version-4 nibble and the RFC 4122 variant bits.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string ISOTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rather than truncation keeps nanos non-negative for times before the epoch.
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    // If the time cannot be broken down, the result is an empty string.
    if (::gmtime_r(&tt, &tm) == nullptr) return {};
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // Trailing zeros are trimmed, e.g. 500 ms gives "500000000" and then ".5"; the loop ends
        // because nanos is non-zero, so some digit is not zero.
        std::string frac = fmt::format("{:09d}", nanos);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

std::string ISOTimeNow() { return ISOTime(std::chrono::system_clock::now()); }

Profile NewProfile(std::string name) {
    Profile p;
    p.ID = NewID();
    p.Name = std::move(name);
    p.Provider = kProvider;
    p.Scheme = kAutoScheme;
    p.Host = kDefaultHost;
    p.PortText = kDefaultPort;
    p.SkipTLSVerification = false;
    return p;
}

// An invalid UTF-8 byte counts as one code point and is kept as it is; the
// cut always falls between two code points, so a well-formed multi-byte
// character is never split.
std::string truncate(std::string_view text, std::size_t n) {
    return std::string(text.substr(0, CodePointOffset(text, n)));
}

bool ValidScheme(std::string_view scheme) {
    return scheme == "HTTP" || scheme == "HTTPS" || scheme == kAutoScheme;
}

Profile NormalizeLoose(Profile profile) {
    // An ID of only whitespace counts as missing and is replaced.
    if (TrimSpace(profile.ID).empty()) profile.ID = NewID();
    profile.Name = truncate(profile.Name, kMaxName);
    if (profile.Name.empty()) profile.Name = kUnnamed;
    // Whatever the input says, the provider is always overwritten.
    profile.Provider = kProvider;
    if (!ValidScheme(profile.Scheme)) profile.Scheme = kAutoScheme;
    profile.Host = truncate(profile.Host, kMaxHost);
    if (profile.Host.empty()) profile.Host = kDefaultHost;
    // Only the length is limited here; non-digit text is left for ValidateProfile to reject.
    profile.PortText = truncate(profile.PortText, kMaxPortText);
    if (profile.PortText.empty()) profile.PortText = kDefaultPort;
    return profile;
}

Profile ApplyPatch(Profile profile, const ProfilePatch& patch) {
    if (patch.Name) profile.Name = truncate(*patch.Name, kMaxName);
    if (patch.Host) profile.Host = truncate(*patch.Host, kMaxHost);
    // Keeps ASCII digits only, at most five: "80a8-0" becomes "8080". An empty result is stored
    // and later becomes the default port when ValidateProfile normalizes it.
    if (patch.PortText) {
        std::string digits;
        for (char c : *patch.PortText) {
            if (digits.size() == kMaxPortText) break;
            if (isASCIIDigit(c)) digits += c;
        }
        profile.PortText = std::move(digits);
    }
    // An unknown scheme in the patch is ignored and the old scheme is kept.
    if (patch.Scheme && ValidScheme(*patch.Scheme)) profile.Scheme = *patch.Scheme;
    if (patch.SkipTLSVerification) profile.SkipTLSVerification = *patch.SkipTLSVerification;
    profile.Provider = kProvider;
    return profile;
}

Result<ValidatedProfile> ValidateProfile(const Profile& input) {
    // Normalizing first turns empty host and port into defaults; a host of only spaces survives
    // that step and then trims to empty here.
    Profile p = NormalizeLoose(input);
    const std::string_view host = TrimSpace(p.Host);
    // Path, query and fragment characters or inner whitespace make the host invalid.
    if (host.empty() || containsAny(host, "/\\?#") || ContainsSpace(host)) return Fail(std::string(kBadHost));
    const auto port = parsePort(TrimSpace(p.PortText));
    if (!port || *port < 1 || *port > 65535) return Fail(std::string(kBadPort));

    ValidatedProfile v;
    if (TrimSpace(p.Name).empty()) p.Name = kUnnamed;
    p.Host = std::string(host);
    // Rewrites the port in canonical form, e.g. " +0080 " becomes "80".
    p.PortText = std::to_string(*port);
    v.profile = std::move(p);
    v.Port = static_cast<int>(*port);
    return v;
}

Result<std::string> OriginURL(std::string_view scheme, const Profile& profile) {
    auto v = ValidateProfile(profile);
    if (!v) return tl::unexpected(v.error());
    // An empty scheme means the profile's own; "自动" then falls to the kNoScheme error.
    const std::string_view effective = scheme.empty() ? std::string_view(v->profile.Scheme) : scheme;
    std::string_view urlScheme;
    if (effective == "HTTP") {
        urlScheme = "http";
    } else if (effective == "HTTPS") {
        urlScheme = "https";
    } else {
        return Fail(std::string(kNoScheme));
    }
    return fmt::format("{}://{}:{}", urlScheme, FormattedHost(v->profile.Host), v->profile.PortText);
}

Result<std::string> HostHeader(const Profile& profile) {
    auto v = ValidateProfile(profile);
    if (!v) return tl::unexpected(v.error());
    return FormattedHost(v->profile.Host) + ":" + v->profile.PortText;
}

std::string FormattedHost(std::string_view host) {
    // Any colon is taken as an IPv6 literal; an already bracketed host is returned unchanged.
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
        return "[" + std::string(host) + "]";
    }
    return std::string(host);
}

Result<ProfilePatch> DecodeProfilePatch(std::string_view json) try {
    // The depth check runs before parsing so deep nesting never reaches the recursive parser.
    if (!JSONDepthWithin(json)) return Fail("修改内容无效：嵌套过深");
    // With exceptions off, a parse error yields a discarded value instead of throwing.
    const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Fail("修改内容无效：不是有效的 JSON");
    if (!doc.is_object()) return Fail("修改内容无效：应为对象");

    ProfilePatch patch;
    auto text = [&](const char* key, std::optional<std::string>& field) -> Result<> {
        const auto it = doc.find(key);
        // A missing key and an explicit null both leave the field unset, meaning unchanged.
        if (it == doc.end() || it->is_null()) return {};
        if (!it->is_string()) return Fail(fmt::format("修改内容无效：{} 应为文本", key));
        field = it->get_ref<const std::string&>();
        return {};
    };
    // Fields are checked in this order and the first one with a wrong type ends decoding with its
    // error.
    for (auto [key, field] : {std::pair{"name", &patch.Name}, std::pair{"host", &patch.Host},
                              std::pair{"portText", &patch.PortText}, std::pair{"scheme", &patch.Scheme}}) {
        if (auto r = text(key, *field); !r) return tl::unexpected(r.error());
    }
    // Must be a real JSON boolean; "true" as text or 1 is rejected.
    if (const auto it = doc.find("skipTLSVerification"); it != doc.end() && !it->is_null()) {
        if (!it->is_boolean()) return Fail("修改内容无效：skipTLSVerification 应为 true 或 false");
        patch.SkipTLSVerification = it->get<bool>();
    }
    return patch;
} catch (const std::exception& e) {
    // Only allocation failure can get here; the parser runs without exceptions.
    return Fail(fmt::format("修改内容无效：{}", e.what()));
}

}  // namespace kelvam
