#pragma once

// The setting every end-to-end test runs in: a folder of its own for the
// program's data, lock and runtime folders, the stand-in tunnel client, and
// short engine timings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "host_test_support.hpp"

namespace kelvam::e2e {

// Position of each wanted text, in order, in `have`; false when one is
// missing or out of order.
inline bool inOrder(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& w : wanted) {
        while (at < have.size() && have[at] != w) ++at;
        if (at == have.size()) return false;
        ++at;
    }
    return true;
}

inline std::vector<std::string> texts(const json& list, const char* key = nullptr) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(key ? item.value(key, "") : item.get<std::string>());
    return out;
}

inline constexpr const char* kMarkerVar = "KELVAM_E2E_MARKER";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::HaveDisplay()) << "needs a display (run under xvfb-run)";
        for (const char* dir : {"appdata", "run", "runtime"}) std::filesystem::create_directories(root / dir);
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        // Every variable the tests change later is set here, before the
        // program's threads exist, so that later changes replace values in
        // place and never move the environment under a reader.
        setVariable("APPDATA", root / "appdata");
        setVariable("XDG_RUNTIME_DIR", root / "run");
        setVariable("FENLOR_CLOUDFLARED_PATH", KELVAM_FAKE_CLOUDFLARED);
        setVariable(kMarkerVar, root.path());
        setVariable("FAKE_CLOUDFLARED_MODE", "online");
        setVariable("FAKE_CLOUDFLARED_STEP_MS", "0");
        setVariable("FAKE_CLOUDFLARED_FLOOD_LINES", "10000");
        setVariable("KELVAM_E2E_WARNING_LINES", "0");
        setVariable("KELVAM_E2E_LINGER_SECONDS", "0");
        setVariable("KELVAM_E2E_STAND_IN", KELVAM_FAKE_CLOUDFLARED);
    }

    void TearDown() override {
        for (const auto& [name, old] : saved) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // Sets a variable of this process (and so of the tunnel clients it starts).
    void setVariable(const std::string& name, const std::string& value) {
        if (saved.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::string dataFolder() { return root / "appdata/FenlorKelvam"; }
    std::string profilesPath() { return dataFolder() + "/profiles.json"; }
    std::string runtimeParent() { return root / "runtime"; }
    std::string marker() { return std::string(kMarkerVar) + "=" + root.path(); }

    nlohmann::json storedProfiles() {
        return nlohmann::json::parse(testing::ReadFile(profilesPath()), nullptr, false);
    }
    std::vector<int> tunnelClients() { return LiveProcesses(KELVAM_FAKE_CLOUDFLARED, marker()); }

    testing::TempDir root;
    std::map<std::string, std::optional<std::string>> saved;
};

}  // namespace kelvam::e2e
