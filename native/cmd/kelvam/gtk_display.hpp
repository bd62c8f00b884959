#pragma once

namespace kelvam {

// Initialises GTK once, on the main thread. False when no display can be
// opened; then nothing that needs one may be used.
bool EnsureGtk();

}  // namespace kelvam
