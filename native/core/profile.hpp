#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvam {

// One service profile, in the field order of every JSON text that holds one.
struct Profile {
    std::string ID;
    std::string Name;
    std::string Provider;
    std::string Scheme;
    std::string Host;
    std::string PortText;
    bool SkipTLSVerification = false;

    bool operator==(const Profile&) const = default;
};

// A partial update from the page; an absent field stays unchanged.
struct ProfilePatch {
    std::optional<std::string> Name;
    std::optional<std::string> Host;
    std::optional<std::string> PortText;
    std::optional<std::string> Scheme;
    std::optional<bool> SkipTLSVerification;

    bool operator==(const ProfilePatch&) const = default;
};

// The result of ValidateProfile: the profile in validated form plus the port.
struct ValidatedProfile {
    Profile profile;
    int Port = 0;
};

inline constexpr std::string_view kDefaultProfileName = "默认服务";

// All functions here are pure and safe to call from any thread.
std::string NewID();
std::string ISOTime(std::chrono::system_clock::time_point t);
std::string ISOTimeNow();
Profile NewProfile(std::string name);
std::string truncate(std::string_view text, std::size_t n);
bool ValidScheme(std::string_view scheme);
Profile NormalizeLoose(Profile profile);
Profile ApplyPatch(Profile profile, const ProfilePatch& patch);
Result<ValidatedProfile> ValidateProfile(const Profile& profile);
Result<std::string> OriginURL(std::string_view scheme, const Profile& profile);
Result<std::string> HostHeader(const Profile& profile);
std::string FormattedHost(std::string_view host);

// Decodes a patch from the page's JSON object text. Absent keys and nulls mean
// "unchanged"; a value of the wrong JSON type is an error.
Result<ProfilePatch> DecodeProfilePatch(std::string_view json);

}  // namespace kelvam
