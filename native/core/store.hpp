#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/profile.hpp"
#include "core/result.hpp"

namespace kelvam {

// The configuration, and the root object of profiles.json.
struct StoreState {
    std::vector<Profile> Profiles;
    std::string SelectedID;
    long long LegalAcknowledgementVersion = 0;

    bool operator==(const StoreState&) const = default;
};

// Writes the state in the exact profiles.json layout, final line feed included.
std::string EncodeStoreState(const StoreState& state);

// Owns the user's configuration and keeps profiles.json in step with it.
// Thread contract: every operation may be called from any thread; each
// changing operation is one critical section that ends with the file written.
// The store never calls out to other components while it holds its lock.
class Store {
public:
    StoreState State() const;
    std::pair<Profile, std::optional<Error>> AddProfile();
    Result<std::optional<Profile>> UpdateProfile(const std::string& id, const ProfilePatch& patch);
    Result<> RemoveProfile(const std::string& id);
    Result<> SelectProfile(const std::string& id);
    Result<> AcceptLegal(long long version);

    const std::string& Path() const { return path; }

private:
    friend Result<std::unique_ptr<Store>> NewStore(const std::string& path);
    explicit Store(std::string path);
    Result<> saveLocked();

    mutable std::shared_mutex mu;
    const std::string path;
    StoreState state;
};

Result<std::unique_ptr<Store>> NewStore(const std::string& path);

}  // namespace kelvam
