/*
 * Answers a test's questions about an X server: which viewable top-level windows a process owns,
 * how large the default screen is, and a request to close one window. Each public function opens
 * its own display connection through Connection, which closes it when the function returns, so the
 * functions share no connection or state. TopLevelWindowsOf walks the root window's children,
 * keeps those that are viewable and carry the given pid, and fills each result from the window
 * attributes, the UTF-8 title and the normal size hints.
 */
#include "x11_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvam::testing {
namespace {

// Opens the display named by the DISPLAY environment variable. display stays null when that fails,
// so every caller checks it first.
struct Connection {
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

// Reads one 32-bit CARDINAL item, or returns -1 when the read fails or yields no single 32-bit
// item. For format 32, Xlib hands the items back as C longs, which is why the value is read as an
// unsigned long.
long cardinalProperty(Display* d, ::Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(d, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1 && format == 32) {
        value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return value;
}

// Reads _NET_WM_NAME as UTF8_STRING, up to 1024 32-bit units (4096 bytes). For 8-bit data count is
// a byte count, so the title takes exactly the bytes returned. It is empty when nothing is read.
std::string titleOf(Display* d, ::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
}

}  // namespace

std::vector<XWindowInfo> TopLevelWindowsOf(int pid) {
    Connection c;
    std::vector<XWindowInfo> found;
    if (!c.display) return found;
    Display* d = c.display;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the children bottom-most first, so the results follow stacking order from
    // bottom to top.
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs{};
        // Skips windows that are unmapped or that are mapped under an unmapped ancestor.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (cardinalProperty(d, children[i], pidAtom) != pid) continue;
        XWindowInfo info;
        info.id = children[i];
        info.title = titleOf(d, children[i]);
        info.x = attrs.x;
        info.y = attrs.y;
        info.width = attrs.width;
        info.height = attrs.height;
        XSizeHints hints{};
        long supplied = 0;
        // minWidth and minHeight stay 0 unless the hints carry PMinSize.
        if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
            info.minWidth = hints.min_width;
            info.minHeight = hints.min_height;
        }
        found.push_back(info);
    }
    if (children) XFree(children);
    return found;
}

void ScreenSize(int& width, int& height) {
    Connection c;
    width = c.display ? DisplayWidth(c.display, DefaultScreen(c.display)) : 0;
    height = c.display ? DisplayHeight(c.display, DefaultScreen(c.display)) : 0;
}

// Sends the WM_PROTOCOLS client message with WM_DELETE_WINDOW. With an empty event mask, the event
// goes to the client that created the window. The result says whether Xlib queued the event, not
// whether the window closed.
bool CloseWindow(unsigned long id) {
    Connection c;
    if (!c.display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(c.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(c.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(c.display, id, False, NoEventMask, &event) != 0;
    // Pushes the event out before Connection closes the display.
    XFlush(c.display);
    return sent;
}

}  // namespace kelvam::testing
