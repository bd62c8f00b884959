#include "core/probe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kelvam {

namespace {

constexpr const char* kUserAgent = "FenLor-KelVam-Native/2.0";
constexpr std::size_t kMaxBodyBytes = 1024;
constexpr long kMaxRedirects = 10;

// libcurl 7.88's global set-up is not thread-safe; a function-local static
// runs it exactly once, whichever probe thread comes first.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// A URL split the way an HTTP request reads it.
struct RequestURI {
    std::string scheme;  // lower case; empty for an absolute path
    bool hasAuthority = false;
};

// Parses an absolute request URI: an absolute URI with a scheme, or an
// absolute path. Control characters never pass. An authority is checked by
// libcurl's own URL parser, so that what passes here is what libcurl sends.
std::optional<RequestURI> parseRequestURI(const std::string& url) {
    if (url.empty()) return std::nullopt;
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    RequestURI uri;
    std::size_t i = 0;
    if (std::isalpha(static_cast<unsigned char>(url[0])) != 0) {
        while (i < url.size() && isSchemeChar(url[i])) ++i;
        if (i < url.size() && url[i] == ':') {
            uri.scheme = lower(std::string_view(url).substr(0, i));
        } else {
            i = 0;
        }
    }
    if (uri.scheme.empty()) {
        if (url[0] != '/') return std::nullopt;  // e.g. 127.0.0.1:3000
        return uri;
    }
    std::string_view rest = std::string_view(url).substr(i + 1);
    if (!rest.starts_with("//")) return uri;  // opaque form: parses, but no host to ask
    uri.hasAuthority = true;
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(handle);
    if (rc != CURLUE_OK) return std::nullopt;
    return uri;
}

// The URL as error messages show it: a password in it becomes "***".
std::string displayURL(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    start += 3;
    auto end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

// "HEAD" → "Head", as the method appears in failure messages.
std::string methodWord(std::string_view method) {
    std::string word = lower(method);
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

bool validMethod(std::string_view method) {
    constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
    return std::all_of(method.begin(), method.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               kTokenPunct.find(c) != std::string_view::npos;
    });
}

ProbeResult unreachable(std::string message) {
    return ProbeResult{false, 0, std::move(message)};
}

// What the callbacks of one transfer learn, owned by that transfer alone.
struct Transfer {
    std::stop_token stop;
    std::size_t bodyBytes = 0;
    bool bodyLimitReached = false;
    // Headers of the response being received; a response that libcurl will
    // not follow as a redirect is the final one.
    int status = 0;
    bool hasLocation = false;
    bool finalHeadersDone = false;
    int finalStatus = 0;
};

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t.status = 0;
        t.hasLocation = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            auto code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                t.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
    } else if (lower(line.substr(0, 9)) == "location:") {
        t.hasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        if (t.status >= 200 && !(isFollowedRedirect(t.status) && t.hasLocation)) {
            t.finalHeadersDone = true;
            t.finalStatus = t.status;
        }
    }
    return n;
}

// Keeps at most kMaxBodyBytes of the body; past that the transfer is stopped,
// which counts as a complete probe.
std::size_t onBody(char*, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t.bodyBytes + n > kMaxBodyBytes) {
        t.bodyLimitReached = true;
        return 0;
    }
    t.bodyBytes += n;
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string readableNetworkError(const std::optional<NetworkError>& error) {
    if (!error) return {};
    // Only the library's cause is searched: a URL that happens to contain the
    // word must not turn a refused connection into a time-out.
    if (error->timedOut || lower(error->cause).find("timeout") != std::string::npos) {
        return "连接超时";
    }
    return "连接失败：" + error->message;
}

ProbeResult probeOnce(std::stop_token stop, const std::string& url, bool skipVerify,
                      std::chrono::milliseconds timeout, const std::string& method) {
    const std::string verb = method.empty() ? "GET" : method;
    if (!validMethod(verb)) return unreachable("net/http: invalid method \"" + verb + "\"");
    auto uri = parseRequestURI(url);
    if (!uri) return unreachable("parse \"" + displayURL(url) + "\": invalid URI for request");

    auto failure = [&](std::string cause, bool timedOut) {
        NetworkError error;
        error.message = methodWord(verb) + " \"" + displayURL(url) + "\": " + cause;
        error.cause = std::move(cause);
        error.timedOut = timedOut;
        return unreachable(readableNetworkError(error));
    };
    // Only HTTP and HTTPS are spoken; anything else fails as an HTTP client
    // would, without handing the URL to libcurl's other protocols.
    if (uri->scheme != "http" && uri->scheme != "https") {
        return failure("unsupported protocol scheme \"" + uri->scheme + "\"", false);
    }
    if (!uri->hasAuthority) return failure("http: no Host in request URL", false);

    if (!curlReady()) return unreachable("libcurl could not be initialised");
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return unreachable("libcurl could not create a request");
    CURL* h = easy.get();

    // curl adds "Accept: */*" on its own; an empty value removes it, so the
    // request carries the User-Agent and nothing else of ours.
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
    Transfer transfer;
    transfer.stop = std::move(stop);
    char errorText[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, skipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, skipVerify ? 0L : 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return ProbeResult{true, static_cast<int>(status), {}};
    }
    // Once the final response's headers are in, the probe has its answer:
    // what happens while the body is read (the 1024-byte cut, a reset, the
    // time-out) does not matter.
    if (transfer.finalHeadersDone) return ProbeResult{true, transfer.finalStatus, {}};

    std::string cause = errorText;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    if (cause.empty()) cause = curl_easy_strerror(code);
    // After redirects, the failing request is the last one.
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0) {
        char* last = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
        if (last != nullptr) {
            NetworkError error;
            error.message = methodWord(verb) + " \"" + displayURL(last) + "\": " + cause;
            error.cause = cause;
            error.timedOut = code == CURLE_OPERATION_TIMEDOUT;
            return unreachable(readableNetworkError(error));
        }
    }
    return failure(cause, code == CURLE_OPERATION_TIMEDOUT);
}

ProbeResult Probe(std::stop_token stop, const std::string& url, bool skipVerify,
                  std::chrono::milliseconds timeout) {
    if (!parseRequestURI(url)) return unreachable("地址无效");
    ProbeResult head = probeOnce(stop, url, skipVerify, timeout, "HEAD");
    if (head.Reachable) return head;
    return probeOnce(stop, url, skipVerify, timeout, "GET");
}

Result<std::optional<ResolvedOrigin>> ResolveReachableOrigin(std::stop_token stop,
                                                             const Profile& profile,
                                                             std::chrono::milliseconds timeout) {
    auto validated = ValidateProfile(profile);
    if (!validated) return tl::unexpected(validated.error());
    const Profile& p = validated->profile;

    auto attempt = [&](const std::string& scheme,
                       bool skip) -> Result<std::optional<ResolvedOrigin>> {
        auto origin = OriginURL(scheme, p);
        if (!origin) return tl::unexpected(origin.error());
        ProbeResult probe = Probe(stop, *origin, skip, timeout);
        if (!probe.Reachable) return std::optional<ResolvedOrigin>{};
        return ResolvedOrigin{scheme, *origin, probe};
    };

    if (p.Scheme == "自动") {
        // Plain HTTP first, and never with verification off: that flag is for
        // the service's own certificate, not for wherever HTTP redirects to.
        auto http = attempt("HTTP", false);
        if (!http || *http) return http;
        return attempt("HTTPS", p.SkipTLSVerification);
    }
    return attempt(p.Scheme, p.Scheme == "HTTPS" && p.SkipTLSVerification);
}

}  // namespace kelvam
