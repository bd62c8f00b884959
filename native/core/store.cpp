/*
 * Keeps the user's profile configuration in memory and mirrors it to a JSON file. NewStore reads
 * the file and decodes it strictly. It normalizes the profiles and repairs the selection, or sets
 * an unreadable file aside, and then writes the result back at once. Every later change runs under
 * the exclusive lock and ends in saveLocked, which creates the folder chain and replaces the file
 * atomically through a temporary file and a rename. Readers take the shared lock and get a copy;
 * decoding uses nlohmann::json while encoding is written by hand to keep a fixed layout.
 */
#include "core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace kelvam {
namespace {

// File-system errors read "<operation> <path>: <the system's own text>".
Error sysError(std::string_view op, std::string_view path, int err) {
    return Error{fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message())};
}

// Parent folder of a path: "a" gives ".", "/a" gives "/", "x/y/a" gives "x/y". The result feeds
// makeFolders and syncFolder.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `dir` and every missing parent with permission 0755 (narrowed by
// the umask, as for any new folder). Something other than a folder in the way
// is ENOTDIR.
Result<> makeFolders(const std::string& dir) {
    // Walks the path one component at a time: for "/a/b" the prefixes tried are "/a" and then
    // "/a/b". Starting the search at pos + 1 skips a leading slash, so no empty prefix is ever
    // passed to mkdir. For "." or "/" the single mkdir fails on the existing folder and stat
    // confirms it.
    std::size_t pos = 0;
    while (true) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        // A failed mkdir is accepted whenever the prefix already is a folder, whatever its errno
        // was. errno is saved first because stat may overwrite it, and it is reported only when
        // stat fails too.
        if (::mkdir(prefix.c_str(), 0755) != 0) {
            const int err = errno;
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0) return tl::unexpected(sysError("mkdir", prefix, err));
            if (!S_ISDIR(st.st_mode)) return tl::unexpected(sysError("mkdir", prefix, ENOTDIR));
        }
        if (pos == std::string::npos) return {};
    }
}

Result<> writeAll(int fd, std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop resumes with what is left, and EINTR
        // simply retries.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(sysError("write", name, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes a rename or a new name in `dir` durable. Best effort: by the time it
// runs the data is already in place, and a folder that refuses fsync (some
// network file systems) must not turn a good save into a failure.
void syncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Replaces `path` atomically: a temporary file in the same folder, created
// 0600, written, flushed and fsynced, then renamed over the old file. A crash
// or a full disk at any point leaves either the old or the new content, never
// a truncated file.
Result<> replaceFile(const std::string& path, std::string_view bytes) {
    std::string tmp = path + ".tmp-XXXXXX";
    // mkostemp fills in the XXXXXX in place, so tmp holds the real name afterwards for rename and
    // unlink.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return tl::unexpected(sysError("open", tmp, errno));
    // r starts as success and each later step runs only while it holds. The exception is close,
    // which always runs so the descriptor is released; its error is kept only when nothing failed
    // before.
    Result<> r;
    if (::fchmod(fd, 0600) != 0) r = tl::unexpected(sysError("chmod", tmp, errno));
    if (r) r = writeAll(fd, bytes, tmp);
    if (r && ::fsync(fd) != 0) r = tl::unexpected(sysError("sync", tmp, errno));
    if (::close(fd) != 0 && r) r = tl::unexpected(sysError("close", tmp, errno));
    // Renaming within the same folder is what makes the swap atomic; rename across file systems
    // would fail with EXDEV.
    if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = tl::unexpected(sysError("rename", path, errno));
    // On any failure the temporary file is removed and the old file stays as it was.
    if (!r) {
        ::unlink(tmp.c_str());
        return r;
    }
    syncFolder(folderOf(path));
    return {};
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error; NewStore then writes the default state. An existing
        // empty file comes back as an empty string, not nullopt.
        if (errno == ENOENT) return std::optional<std::string>();
        return tl::unexpected(sysError("open", path, errno));
    }
    std::string content;
    struct stat st {};
    // The size is only a hint for reserve. Reading continues to end of file, so a file that grows
    // meanwhile or a non-regular file is still read whole.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return tl::unexpected(sysError("read", path, err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

// Keeps the bytes of an unreadable profiles.json beside it, under a name that
// says so and carries the time, for example
// profiles.json.unreadable-20261215T080000Z. An earlier kept copy is never
// overwritten: a taken name gets a counter.
Result<std::string> keepUnreadable(const std::string& path, std::string_view bytes) {
    // UTC keeps the name independent of the local time zone.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    const std::string base = fmt::format("{}.unreadable-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", path,
                                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec);
    for (int attempt = 1;; ++attempt) {
        const std::string name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
        // O_EXCL makes open fail with EEXIST on a taken name, so an existing copy is never opened
        // for writing. A second copy in the same second gets "-2", and after attempt 10000 the
        // EEXIST is returned as an error.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 10000) continue;
            return tl::unexpected(sysError("open", name, errno));
        }
        auto r = writeAll(fd, bytes, name);
        if (r && ::fsync(fd) != 0) r = tl::unexpected(sysError("sync", name, errno));
        if (::close(fd) != 0 && r) r = tl::unexpected(sysError("close", name, errno));
        if (!r) {
            ::unlink(name.c_str());
            return tl::unexpected(r.error());
        }
        syncFolder(folderOf(path));
        return name;
    }
}

// Strict decoding: a value of the wrong JSON type anywhere makes the whole
// document unreadable (nullopt); null and missing keys mean empty values;
// unknown keys are ignored.
using json = nlohmann::json;

bool readText(const json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    // A missing or null key leaves out untouched, so the field keeps its default.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool readProfile(const json& value, Profile& p) {
    // A null entry in the array becomes a profile with every field at its default.
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    if (!readText(value, "id", p.ID) || !readText(value, "name", p.Name) ||
        !readText(value, "provider", p.Provider) || !readText(value, "scheme", p.Scheme) ||
        !readText(value, "host", p.Host) || !readText(value, "portText", p.PortText)) {
        return false;
    }
    const auto it = value.find("skipTLSVerification");
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    p.SkipTLSVerification = it->get<bool>();
    return true;
}

std::optional<StoreState> decodeStoreState(std::string_view text) {
    // Text that JSONDepthWithin rejects counts as unreadable and is never handed to the parser.
    if (!JSONDepthWithin(text)) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    StoreState state;
    // A document that is just null decodes to an empty state. NewStore then keeps its default and
    // writes it without keeping a copy.
    if (doc.is_null()) return state;
    if (!doc.is_object()) return std::nullopt;

    if (const auto it = doc.find("profiles"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        state.Profiles.reserve(it->size());
        for (const auto& item : *it) {
            Profile p;
            if (!readProfile(item, p)) return std::nullopt;
            state.Profiles.push_back(std::move(p));
        }
    }
    if (!readText(doc, "selectedId", state.SelectedID)) return std::nullopt;
    if (const auto it = doc.find("legalAcknowledgementVersion"); it != doc.end() && !it->is_null()) {
        // nlohmann stores nonnegative integers as unsigned and negative ones as signed, so the
        // first branch takes negatives and the second takes values up to LLONG_MAX.
        // 9223372036854775808, or any float such as 1.0, makes the whole document unreadable.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            state.LegalAcknowledgementVersion = it->get<std::int64_t>();
        } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(LLONG_MAX)) {
            state.LegalAcknowledgementVersion = static_cast<long long>(it->get<std::uint64_t>());
        } else {
            return std::nullopt;
        }
    }
    return state;
}

// Used both as the store's starting state and when nothing usable is read: one profile named
// kDefaultProfileName, selected, with version 0.
StoreState defaultStoreState() {
    StoreState s;
    s.Profiles.push_back(NewProfile(std::string(kDefaultProfileName)));
    s.SelectedID = s.Profiles.front().ID;
    s.LegalAcknowledgementVersion = 0;
    return s;
}

bool containsProfile(const std::vector<Profile>& profiles, const std::string& id) {
    for (const auto& p : profiles) {
        if (p.ID == id) return true;
    }
    return false;
}

// Appends one "key": value line with the value escaped by AppendJSONString; last decides whether a
// comma follows.
void appendMember(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                  bool last) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    AppendJSONString(out, value);
    out += last ? "\n" : ",\n";
}

}  // namespace

std::string EncodeStoreState(const StoreState& state) {
    std::string out;
    // Only an estimate; the string grows as needed.
    out.reserve(128 + state.Profiles.size() * 256);
    out += "{\n";
    // An empty list is written as "[]" on one line.
    if (state.Profiles.empty()) {
        out += "  \"profiles\": [],\n";
    } else {
        out += "  \"profiles\": [\n";
        for (std::size_t i = 0; i < state.Profiles.size(); ++i) {
            const Profile& p = state.Profiles[i];
            constexpr std::string_view in = "      ";
            out += "    {\n";
            appendMember(out, in, "id", p.ID, false);
            appendMember(out, in, "name", p.Name, false);
            appendMember(out, in, "provider", p.Provider, false);
            appendMember(out, in, "scheme", p.Scheme, false);
            appendMember(out, in, "host", p.Host, false);
            appendMember(out, in, "portText", p.PortText, false);
            out += in;
            out += "\"skipTLSVerification\": ";
            // skipTLSVerification is always a profile's last member, so it carries no comma.
            // Profiles are separated by "}," except after the last one.
            out += p.SkipTLSVerification ? "true\n" : "false\n";
            out += i + 1 < state.Profiles.size() ? "    },\n" : "    }\n";
        }
        out += "  ],\n";
    }
    appendMember(out, "  ", "selectedId", state.SelectedID, false);
    // The version is the last member and a bare number, which is why selectedId before it is
    // written with a comma.
    out += fmt::format("  \"legalAcknowledgementVersion\": {}\n", state.LegalAcknowledgementVersion);
    out += "}\n";
    return out;
}

// Starting from the default state means a missing or unusable file ends with the default saved.
Store::Store(std::string path) : path(std::move(path)), state(defaultStoreState()) {}

Result<std::unique_ptr<Store>> NewStore(const std::string& path) try {
    std::unique_ptr<Store> store(new Store(path));
    auto content = readFile(path);
    if (!content) return tl::unexpected(content.error());
    if (*content) {
        auto decoded = decodeStoreState(**content);
        // Decoded content with profiles is normalized and used. Decoded content without profiles,
        // such as "{}", keeps the default and keeps no copy. Undecodable non-empty content is
        // copied aside first, and an empty file is simply overwritten.
        if (decoded && !decoded->Profiles.empty()) {
            for (auto& p : decoded->Profiles) p = NormalizeLoose(std::move(p));
            // A selection naming no listed profile falls back to the first one, for example after
            // a hand edit removed the selected entry.
            if (!containsProfile(decoded->Profiles, decoded->SelectedID)) {
                decoded->SelectedID = decoded->Profiles.front().ID;
            }
            store->state = std::move(*decoded);
        } else if (!decoded && !(*content)->empty()) {
            // The default state is about to be written over this file; keep
            // what the user had so a hand edit gone wrong loses nothing.
            auto kept = keepUnreadable(path, **content);
            // If the copy cannot be made, no store is created and the file is left untouched.
            if (!kept) return tl::unexpected(kept.error());
        }
    }
    // No other thread can reach the store yet; the lock keeps the contract of
    // saveLocked all the same.
    std::unique_lock lock(store->mu);
    // The file is rewritten even after a clean read. It therefore leaves NewStore in the encoder's
    // layout, with normalized profiles and a valid selection.
    if (auto r = store->saveLocked(); !r) return tl::unexpected(r.error());
    lock.unlock();
    return store;
} catch (const std::exception& e) {
    return Fail(e.what());
}

StoreState Store::State() const {
    // The shared lock lets readers run together; the returned copy is unaffected by later changes.
    std::shared_lock lock(mu);
    return state;
}

std::pair<Profile, std::optional<Error>> Store::AddProfile() {
    std::unique_lock lock(mu);
    std::unordered_set<std::string> names;
    for (const auto& p : state.Profiles) names.insert(p.Name);
    // Numbering starts at the profile count plus one and steps past taken names. With two profiles
    // named "代理服务 2" and "代理服务 3", n starts at 3, which is taken, so the new name is "代理服务 4".
    std::size_t n = state.Profiles.size() + 1;
    std::string name = fmt::format("代理服务 {}", n);
    while (names.contains(name)) name = fmt::format("代理服务 {}", ++n);
    Profile profile = NewProfile(std::move(name));
    state.Profiles.push_back(profile);
    state.SelectedID = profile.ID;
    // The new profile stays in memory and selected even when the save fails; the error is returned
    // beside it.
    auto r = saveLocked();
    return {std::move(profile), r ? std::nullopt : std::optional<Error>(r.error())};
}

Result<std::optional<Profile>> Store::UpdateProfile(const std::string& id, const ProfilePatch& patch) {
    std::unique_lock lock(mu);
    for (auto& p : state.Profiles) {
        if (p.ID != id) continue;
        // The patch is applied in place before saving, so on a failed save the patched profile
        // remains in memory.
        p = ApplyPatch(std::move(p), patch);
        Profile updated = p;
        if (auto r = saveLocked(); !r) return tl::unexpected(r.error());
        return std::optional<Profile>(std::move(updated));
    }
    // An unknown id yields an empty optional and nothing is written.
    return std::optional<Profile>();
}

Result<> Store::RemoveProfile(const std::string& id) {
    std::unique_lock lock(mu);
    std::vector<Profile> kept;
    kept.reserve(state.Profiles.size());
    for (auto& p : state.Profiles) {
        if (p.ID != id) kept.push_back(std::move(p));
    }
    // Removing the only profile leaves a fresh default one in its place. An unknown id leaves the
    // list unchanged, yet the file is still rewritten.
    if (kept.empty()) kept.push_back(NewProfile(std::string(kDefaultProfileName)));
    state.Profiles = std::move(kept);
    // When the removed profile was selected, the selection moves to the first remaining profile.
    if (!containsProfile(state.Profiles, state.SelectedID)) state.SelectedID = state.Profiles.front().ID;
    return saveLocked();
}

Result<> Store::SelectProfile(const std::string& id) {
    std::unique_lock lock(mu);
    // An unknown id is ignored: success is returned, and both the selection and the file stay
    // unchanged.
    if (!containsProfile(state.Profiles, id)) return {};
    state.SelectedID = id;
    return saveLocked();
}

Result<> Store::AcceptLegal(long long version) {
    std::unique_lock lock(mu);
    // The version is stored as given, with no comparison to the current one.
    state.LegalAcknowledgementVersion = version;
    return saveLocked();
}

// The caller must hold mu exclusively, since state is read while encoding. The folders are created
// on every save, so a deleted folder is recreated.
Result<> Store::saveLocked() try {
    if (auto r = makeFolders(folderOf(path)); !r) return r;
    return replaceFile(path, EncodeStoreState(state));
} catch (const std::exception& e) {
    // Only allocation failure can get here.
    return Fail(e.what());
}

}  // namespace kelvam
