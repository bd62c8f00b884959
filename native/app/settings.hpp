#pragma once

#include <chrono>

namespace kelvam {

// The engine's durations. The defaults are the product's; tests shorten them.
struct Timings {
    std::chrono::milliseconds monitorFirstDelay{700};
    std::chrono::milliseconds monitorPeriod{10'000};
    std::chrono::milliseconds startupTimeout{30'000};
    std::chrono::milliseconds onlineRefreshDelay{2'000};
    std::chrono::milliseconds originProbeTimeout{4'000};
    std::chrono::milliseconds publicProbeTimeout{5'000};
    std::chrono::milliseconds versionQueryTimeout{5'000};
};

}  // namespace kelvam
