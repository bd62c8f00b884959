#pragma once

// A few X11 queries and requests for the program tests, kept apart from
// GoogleTest (Xlib's macros clash with it).
#include <string>
#include <vector>

namespace kelvam::testing {

struct XWindowInfo {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    int minWidth = 0, minHeight = 0;  // from WM_NORMAL_HINTS; 0 when unset
};

// The mapped top-level windows whose _NET_WM_PID is `pid`.
std::vector<XWindowInfo> TopLevelWindowsOf(int pid);
// Screen size of the default screen.
void ScreenSize(int& width, int& height);
// Sends WM_DELETE_WINDOW, as a window manager does when the user closes it.
bool CloseWindow(unsigned long id);

}  // namespace kelvam::testing
