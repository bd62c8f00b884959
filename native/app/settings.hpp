#pragma once

#include <chrono>
#include <string>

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
    // How long the exit waiter lets the output readers finish the last lines
    // of a child that has ended (a grandchild may keep the pipes open).
    std::chrono::milliseconds outputDrainTimeout{1'000};
    // How long disposal waits for the exit of a killed child to be handled.
    std::chrono::milliseconds disposeExitTimeout{10'000};
    // Folder in which runtime folders are made; empty means the system's
    // temporary folder. Tests point it at a folder of their own.
    std::string runtimeParent;
};

}  // namespace kelvam
