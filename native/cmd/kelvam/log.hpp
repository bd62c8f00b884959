#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvam {

inline constexpr std::string_view kVersionText = "2.0.1";

// "[FenlorKelvam 2.0.1] 2026/12/15 08:00:00 message\n", date and time in UTC;
// the line end is added only when the message has none.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Makes app.log in the data folder (write-only, appended, created 0600) the
// output of the process-wide logger, which also receives GLib's messages of
// the browser and window libraries. When the file cannot be opened the lines
// keep going to standard error; nothing is reported.
void configureLogging(const std::string& dataFolder);

// Writes one line to the process-wide logger. Any thread.
void LogLine(std::string_view message);

}  // namespace kelvam
