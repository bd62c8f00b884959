#!/usr/bin/python3
"""Presses page controls of a running program through the accessibility tree.

    atspi_press.py <pid> id=<element id> [id=... | name=<accessible name> ...]
    atspi_press.py 0      (only starts the accessibility bus)

Each control is looked for (up to 90 s) among the showing, enabled nodes of
the application with that process id, then its first action is done. Exits 0
when every control was pressed, 1 otherwise.
"""
import sys
import time

import pyatspi


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def matches(node, kind, value):
    try:
        if kind == "name":
            if node.name != value:
                return False
        else:
            attrs = dict(a.split(":", 1) for a in node.getAttributes() if ":" in a)
            if attrs.get("id") != value:
                return False
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def find(node, kind, value, depth=0):
    if node is None or depth > 60:
        return None
    if matches(node, kind, value):
        return node
    try:
        children = list(node)
    except Exception:
        return None
    for child in children:
        found = find(child, kind, value, depth + 1)
        if found is not None:
            return found
    return None


def press(pid, kind, value):
    deadline = time.time() + 90
    while time.time() < deadline:
        app = application(pid)
        node = find(app, kind, value) if app is not None else None
        if node is not None:
            try:
                node.queryAction().doAction(0)
                return True
            except Exception:
                pass
        time.sleep(0.2)
    return False


def main():
    # Starts the accessibility bus and its registry if they are not up yet;
    # with no controls given that is all this does.
    pyatspi.Registry.getDesktop(0)
    pid = int(sys.argv[1])
    for target in sys.argv[2:]:
        kind, value = target.split("=", 1)
        if not press(pid, kind, value):
            print("not found or not pressable: " + target, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
