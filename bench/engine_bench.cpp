// Throughput of the tunnel client's output handling, and the cost of one
// complete state for the page (Manager::State plus its JSON).

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/manager.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app/tasks.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace kelvam {
namespace {

// Hands `text` out in pieces of at most 64 KiB, as a pipe would.
OutputRead memoryReader(const std::string& text, std::size_t& offset) {
    return [&text, &offset](char* buffer, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min({size, std::size_t{64} << 10, text.size() - offset});
        std::memcpy(buffer, text.data() + offset, n);
        offset += n;
        return n;
    };
}

void runOutput(benchmark::State& state, const std::string& text) {
    std::size_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = newTunnelSession(NewProfile("bench"), "", nullptr);
        std::size_t offset = 0;
        state.ResumeTiming();
        ScanOutputLines(memoryReader(text, offset), [&](std::string_view raw) {
            std::string_view line = TrimSpace(raw);
            if (!line.empty()) session->handleOutputLine(line);
            ++lines;
        });
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetItemsProcessed(static_cast<int64_t>(lines));
}

// What a running client prints most of the time: INF lines, with now and
// then a warning, an error and a connection event.
void BM_OutputOrdinaryLines(benchmark::State& state) {
    std::string text;
    const std::string inf =
        "2026-09-07T04:57:09Z INF Starting metrics server on 127.0.0.1:41235/metrics\n";
    const std::string wrn = "2026-09-07T04:57:09Z WRN ICMP proxy feature is disabled error=\"cannot create ICMPv4 "
                            "proxy: ICMP proxy is not implemented\"\n";
    const std::string err = "2026-09-07T04:58:02Z ERR  error=\"Unable to reach the origin service. The service "
                            "may be down\" cfRay=8f1c0d2e3a4b5c6d-FRA connIndex=0 event=1\r\n";
    const std::string reg = "2026-09-07T04:57:10Z INF Registered tunnel connection connIndex=0 "
                            "connection=33711195-0b03-445f-bff7-24b3cbe473e4 event=0 ip=198.41.192.67\n";
    for (int i = 0; i < 20000; ++i) {
        if (i % 100 == 1) {
            text += wrn;
        } else if (i % 100 == 2) {
            text += err;
        } else if (i % 100 == 3) {
            text += reg;
        } else {
            text += inf;
        }
    }
    runOutput(state, text);
}
BENCHMARK(BM_OutputOrdinaryLines)->Unit(benchmark::kMillisecond);

// Lines of 1 MiB less one byte (the longest accepted), each a warning that
// the address pattern has to scan in full.
void BM_OutputMaxLines(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        std::string line = "2026-09-07T04:57:09Z WRN https://not-quite.trycloudflare";
        line.resize((std::size_t{1} << 20) - 1, 'x');
        text += line;
        text += '\n';
    }
    runOutput(state, text);
}
BENCHMARK(BM_OutputMaxLines)->Unit(benchmark::kMillisecond);

// The state of 50 profiles whose sessions each hold a full log of 60
// entries, built through the manager as the page would see it.
class ManagerFixture : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        if (manager) return;
        folder = std::filesystem::temp_directory_path() /
                 ("kelvam-bench-" + std::to_string(std::random_device{}()));
        store = std::move(*NewStore((folder / "profiles.json").string()));
        for (int i = 1; i < 50; ++i) store->AddProfile();
        for (const auto& p : store->State().Profiles) {
            ProfilePatch patch;
            patch.PortText = "not-a-port";  // every start fails at once: two log entries
            store->UpdateProfile(p.ID, patch);
        }
        Timings timings;
        timings.monitorFirstDelay = std::chrono::hours(1);
        manager = NewManager(*store, "", timings);
        // The monitor is a background task of its own, so wait for the log
        // entries rather than for idle tasks.
        for (std::size_t round = 1; round <= 30; ++round) {
            manager->StartAll();
            for (;;) {
                AppState app = manager->State();
                bool done = true;
                for (const auto& s : app.Sessions) {
                    if (s.Status != "failed" || s.Activity.size() < 2 * round) done = false;
                }
                if (done) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void TearDown(const benchmark::State&) override {}
    ~ManagerFixture() override {
        if (manager) manager->Dispose();
        manager.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<Manager> manager;
};

BENCHMARK_DEFINE_F(ManagerFixture, StateAndEncode)(benchmark::State& state) {
    std::size_t bytes = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        AppState app = manager->State();
        std::string json = EncodeAppState(app);
        bytes = json.size();
        entries = 0;
        for (const auto& s : app.Sessions) entries += s.Activity.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["sessions"] = 50;
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_REGISTER_F(ManagerFixture, StateAndEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvam
