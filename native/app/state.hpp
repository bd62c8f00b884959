#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/profile.hpp"

namespace kelvam {

struct Health {
    std::string Kind;     // unknown, checking, healthy, unhealthy, inactive
    std::string Message;  // empty for every kind but unhealthy
    std::string Label;    // filled in by snapshots only

    bool operator==(const Health&) const = default;
};

struct Activity {
    std::string ID;
    std::string Date;
    std::string Level;  // info, success, warning, error
    std::string Message;

    bool operator==(const Activity&) const = default;
};

// One session as the page sees it; a deep copy.
struct SessionSnapshot {
    std::string ID;
    kelvam::Profile Profile;
    std::string Status;
    std::string StatusLabel;
    std::string StatusMessage;
    bool IsRunning = false;
    std::string OverallLabel;
    bool OverallHealthy = false;
    Health LocalHealth;
    Health PublicHealth;
    std::optional<std::string> PublicURL;
    std::string ActiveOrigin;
    std::optional<std::string> ConnectedAt;
    std::optional<std::string> LastCheckedAt;
    std::vector<kelvam::Activity> Activity;
};

// The whole state pushed to the page.
struct AppState {
    std::vector<SessionSnapshot> Sessions;
    std::string SelectedID;
    long long LegalAcknowledgementVersion = 0;
    std::string CloudflaredVersion;
    int RunningCount = 0;
    int HealthyCount = 0;
};

// Compact JSON with the page's keys in order; lists are [] when empty, absent
// optional texts are null, and texts use the same escapes as profiles.json.
std::string EncodeAppState(const AppState& state);
std::string EncodeSessionSnapshot(const SessionSnapshot& snapshot);

}  // namespace kelvam
