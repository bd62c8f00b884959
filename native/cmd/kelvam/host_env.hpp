#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvam {

inline constexpr std::string_view kProductName = "FenlorKelvam";

// The per-user data folder: APPDATA when set and non-empty, else
// $XDG_CONFIG_HOME, else $HOME/.config; joined with "FenlorKelvam". Not
// created here. The From form takes the environment's values ("" for unset).
Result<std::string> applicationDataDirectory();
Result<std::string> applicationDataDirectoryFrom(std::string_view appData, std::string_view xdgConfigHome,
                                                 std::string_view home);

// Creates the folder and any missing parents with permission bits 0755; an
// existing folder is fine. The error carries the system's text.
Result<> createDataFolder(const std::string& path);

// Copies the first readable legacy profile file (below APPDATA, which alone is
// consulted) to profilePath when profilePath does not exist. Silent.
void migrateLegacyProfile(const std::string& profilePath);
void migrateLegacyProfileFrom(const std::string& profilePath, std::string_view appData);

// The tunnel client: FENLOR_CLOUDFLARED_PATH (trimmed, must exist), then
// "cloudflared" and "vendor/cloudflared" beside the executable, then the first
// executable "cloudflared" on PATH. Empty when nothing is found.
std::string locateCloudflared();
std::string locateCloudflaredFrom(std::string_view overridePath, std::string_view executableDir,
                                  std::string_view searchPath);

// Folder of the running executable; empty when it cannot be determined.
std::string executableDirectory();

}  // namespace kelvam
