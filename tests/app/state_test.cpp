/*
 * Tests the JSON encoders for app state and session snapshots by comparing their output with exact
 * expected strings and by parsing it back with nlohmann::ordered_json. The expected strings fix
 * key order, null output and escaping, so any change to field order or escaping in the encoders
 * must be matched here.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvam {
namespace {

// A default AppState still writes all six keys, with an empty sessions array, empty strings and
// zero counts.
TEST(StateJSON, EmptyStateHasEmptyListAndEveryKeyInOrder) {
    AppState state;
    EXPECT_EQ(EncodeAppState(state),
              R"({"sessions":[],"selectedId":"","legalAcknowledgementVersion":0,)"
              R"("cloudflaredVersion":"","runningCount":0,"healthyCount":0})");
}

// The profile name holds <, > and &, the activity message holds U+2028, a quote, a backslash and a
// newline, and LastCheckedAt is nullopt, so escaping and null output are both exercised.
SessionSnapshot sampleSnapshot() {
    SessionSnapshot s;
    s.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.Profile = Profile{s.ID, "演示 <b>&", "Cloudflare", "自动", "::1", "3000", true};
    s.Status = "online";
    s.StatusLabel = "运行中";
    s.StatusMessage = "";
    s.IsRunning = true;
    s.OverallLabel = "公网异常";
    s.OverallHealthy = false;
    s.LocalHealth = Health{"healthy", "", "正常"};
    s.PublicHealth = Health{"unhealthy", "公网返回 HTTP 502", "异常"};
    s.PublicURL = "https://a-b.trycloudflare.com";
    s.ActiveOrigin = "http://[::1]:3000";
    s.ConnectedAt = "2026-09-07T04:57:09.5Z";
    s.LastCheckedAt = std::nullopt;
    s.Activity = {Activity{"id-1", "2026-09-07T04:57:06Z", "info", "a\u2028b\"\\\n"}};
    return s;
}

TEST(StateJSON, SnapshotKeysOrderNullsAndEscapes) {
    EXPECT_EQ(EncodeSessionSnapshot(sampleSnapshot()),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","profile":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("name":"演示 \u003cb\u003e\u0026","provider":"Cloudflare","scheme":"自动","host":"::1",)"
              R"("portText":"3000","skipTLSVerification":true},"status":"online","statusLabel":"运行中",)"
              R"("statusMessage":"","isRunning":true,"overallLabel":"公网异常","overallHealthy":false,)"
              R"("localHealth":{"kind":"healthy","message":"","label":"正常"},)"
              R"("publicHealth":{"kind":"unhealthy","message":"公网返回 HTTP 502","label":"异常"},)"
              R"("publicUrl":"https://a-b.trycloudflare.com","activeOrigin":"http://[::1]:3000",)"
              R"("connectedAt":"2026-09-07T04:57:09.5Z","lastCheckedAt":null,)"
              R"("activity":[{"id":"id-1","date":"2026-09-07T04:57:06Z","level":"info","message":"a\u2028b\"\\\n"}]})");
}

TEST(StateJSON, AppStateEmbedsSnapshotsAndParsesBack) {
    AppState state;
    // Only ID and Status are set, so the remaining fields show how defaults encode: publicUrl and
    // connectedAt as null, activity as an empty array.
    SessionSnapshot idle;
    idle.ID = "x";
    idle.Status = "idle";
    state.Sessions = {sampleSnapshot(), idle};
    state.SelectedID = "x";
    state.LegalAcknowledgementVersion = 1;
    state.CloudflaredVersion = "2026.8.2";
    state.RunningCount = 1;
    state.HealthyCount = 0;
    std::string text = EncodeAppState(state);
    // The output must be a single line, so the newline inside the activity message may only appear
    // escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // ordered_json keeps keys in document order, which lets the key list below check the encoder's
    // order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "selectedId", "legalAcknowledgementVersion",
                                              "cloudflaredVersion", "runningCount", "healthyCount"}));
    ASSERT_EQ(j["sessions"].size(), 2u);
    EXPECT_EQ(j["sessions"][0]["profile"]["name"], "演示 <b>&");
    EXPECT_TRUE(j["sessions"][1]["activity"].is_array());
    EXPECT_TRUE(j["sessions"][1]["activity"].empty());
    EXPECT_TRUE(j["sessions"][1]["publicUrl"].is_null());
    EXPECT_TRUE(j["sessions"][1]["connectedAt"].is_null());
    EXPECT_EQ(j["legalAcknowledgementVersion"], 1);
    EXPECT_EQ(j["runningCount"], 1);
    // Each embedded session must match the standalone snapshot encoding byte for byte.
    EXPECT_NE(text.find(EncodeSessionSnapshot(state.Sessions[0])), std::string::npos);
}

}  // namespace
}  // namespace kelvam
