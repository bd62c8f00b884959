#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/profile.hpp"
#include "core/result.hpp"
#include "core/store.hpp"

namespace kelvam {

class Manager;

// The one object through which the host and the page act on the system: owns
// one tunnel session per stored profile, carries out the page's operations and
// broadcasts the complete state after every change.
//
// Thread contract: every operation may be called from any thread (the host
// calls them on the window thread). The update callback is called on whatever
// thread broadcasts, concurrently, with no lock held.
std::unique_ptr<Manager> NewManager(Store& store, std::string cloudflaredPath,
                                    Timings timings = {});

class Manager {
public:
    using UpdateCallback = std::function<void(const AppState&)>;

    ~Manager();  // disposes when Dispose was not called

    void SetOnUpdate(UpdateCallback callback);
    AppState State();
    Result<> Select(const std::string& id);
    Result<std::string> Add();
    Result<> Update(const std::string& id, const ProfilePatch& patch);
    Result<> Remove(const std::string& id);
    void Start(const std::string& id);
    void Stop(const std::string& id);
    void StartAll();
    void StopAll();
    void Refresh(const std::string& id);
    void ClearActivity(const std::string& id);
    Result<> AcceptLegal(long long version);
    // Ends the monitor and stops every session, returning when every tunnel
    // client's process tree is dead. Runs once; later calls return at once.
    void Dispose();

    struct Impl;

private:
    friend std::unique_ptr<Manager> NewManager(Store&, std::string, Timings);
    explicit Manager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace kelvam
