/*
 * Turns a session snapshot, or the whole app state, into compact JSON by appending to one string.
 * appendSnapshot writes a session's fields in a fixed order and nests appendProfile, appendHealth
 * and appendActivity for the object fields. The two public encoders reserve an estimated capacity
 * and then build the text. Keys are written as they stand, while every text value goes through
 * AppendJSONString.
 */
#include "app/state.hpp"

#include <string_view>

#include "core/json_text.hpp"

namespace kelvam {
namespace {

// The page's JSON is written by hand rather than through a JSON library so
// that the key order is fixed by the code and the texts get the same escapes
// as profiles.json.
void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;  // keys are plain ASCII
    out += "\":";
}

// Each helper writes only the key and its value, with no separator, so the caller must put a comma
// between consecutive calls.
void appendText(std::string& out, std::string_view key, std::string_view value) {
    appendKey(out, key);
    AppendJSONString(out, value);
}

// An absent optional still writes its key, with the value null, so the page finds every key in
// every snapshot.
void appendOptional(std::string& out, std::string_view key,
                    const std::optional<std::string>& value) {
    appendKey(out, key);
    if (value) {
        AppendJSONString(out, *value);
    } else {
        out += "null";
    }
}

void appendBool(std::string& out, std::string_view key, bool value) {
    appendKey(out, key);
    out += value ? "true" : "false";
}

// std::to_string gives plain decimal digits with a leading minus for negatives (for example -3),
// which is a valid JSON number.
void appendInteger(std::string& out, std::string_view key, long long value) {
    appendKey(out, key);
    out += std::to_string(value);
}

// The order of these calls fixes the key order of the profile object.
void appendProfile(std::string& out, const Profile& p) {
    out += '{';
    appendText(out, "id", p.ID);
    out += ',';
    appendText(out, "name", p.Name);
    out += ',';
    appendText(out, "provider", p.Provider);
    out += ',';
    appendText(out, "scheme", p.Scheme);
    out += ',';
    appendText(out, "host", p.Host);
    out += ',';
    appendText(out, "portText", p.PortText);
    out += ',';
    appendBool(out, "skipTLSVerification", p.SkipTLSVerification);
    out += '}';
}

void appendHealth(std::string& out, const Health& h) {
    out += '{';
    appendText(out, "kind", h.Kind);
    out += ',';
    appendText(out, "message", h.Message);
    out += ',';
    appendText(out, "label", h.Label);
    out += '}';
}

void appendActivity(std::string& out, const Activity& a) {
    out += '{';
    appendText(out, "id", a.ID);
    out += ',';
    appendText(out, "date", a.Date);
    out += ',';
    appendText(out, "level", a.Level);
    out += ',';
    appendText(out, "message", a.Message);
    out += '}';
}

void appendSnapshot(std::string& out, const SessionSnapshot& s) {
    out += '{';
    appendText(out, "id", s.ID);
    // Keys whose value is an object are written inline with their colon, because appendText would
    // quote the value.
    out += ",\"profile\":";
    appendProfile(out, s.Profile);
    out += ',';
    appendText(out, "status", s.Status);
    out += ',';
    appendText(out, "statusLabel", s.StatusLabel);
    out += ',';
    appendText(out, "statusMessage", s.StatusMessage);
    out += ',';
    appendBool(out, "isRunning", s.IsRunning);
    out += ',';
    appendText(out, "overallLabel", s.OverallLabel);
    out += ',';
    appendBool(out, "overallHealthy", s.OverallHealthy);
    out += ",\"localHealth\":";
    appendHealth(out, s.LocalHealth);
    out += ",\"publicHealth\":";
    appendHealth(out, s.PublicHealth);
    out += ',';
    appendOptional(out, "publicUrl", s.PublicURL);
    out += ',';
    appendText(out, "activeOrigin", s.ActiveOrigin);
    out += ',';
    appendOptional(out, "connectedAt", s.ConnectedAt);
    out += ',';
    appendOptional(out, "lastCheckedAt", s.LastCheckedAt);
    out += ",\"activity\":[";
    // A comma goes before every element except the first, so no entries give [] and one entry
    // gives [{...}].
    for (std::size_t i = 0; i < s.Activity.size(); ++i) {
        if (i > 0) out += ',';
        appendActivity(out, s.Activity[i]);
    }
    out += "]}";
}

}  // namespace

std::string EncodeSessionSnapshot(const SessionSnapshot& snapshot) {
    std::string out;
    // This is only a capacity hint: with 3 entries it reserves 512 + 3 × 160 = 992 characters, and
    // the string still grows if the text is longer.
    out.reserve(512 + snapshot.Activity.size() * 160);
    appendSnapshot(out, snapshot);
    return out;
}

std::string EncodeAppState(const AppState& state) {
    std::string out;
    std::size_t entries = 0;
    for (const auto& s : state.Sessions) entries += s.Activity.size();
    // For example, 2 sessions with 5 and 7 entries reserve 256 + 2 × 512 + 12 × 160 = 3200
    // characters.
    out.reserve(256 + state.Sessions.size() * 512 + entries * 160);
    out += "{\"sessions\":[";
    for (std::size_t i = 0; i < state.Sessions.size(); ++i) {
        if (i > 0) out += ',';
        appendSnapshot(out, state.Sessions[i]);
    }
    out += "],";
    appendText(out, "selectedId", state.SelectedID);
    out += ',';
    appendInteger(out, "legalAcknowledgementVersion", state.LegalAcknowledgementVersion);
    out += ',';
    appendText(out, "cloudflaredVersion", state.CloudflaredVersion);
    out += ',';
    appendInteger(out, "runningCount", state.RunningCount);
    out += ',';
    appendInteger(out, "healthyCount", state.HealthyCount);
    out += '}';
    return out;
}

}  // namespace kelvam
