#!/usr/bin/env bash
# Runs the program on a virtual display (Xvfb), saves a screenshot of it into
# build/, says where, then closes the window the way a user would and waits
# for the program to end.
#   scripts/run-virtual.sh <path to the kelvam executable>
set -euo pipefail
cd "$(dirname "$0")/.."

exe=${1:?usage: scripts/run-virtual.sh <executable>}
shot=${KELVAM_SCREENSHOT:-build/screenshot.png}
mkdir -p "$(dirname "$shot")"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# The first free display number.
display=""
for n in $(seq 90 189); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }

Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -TERM "$app_pid" 2>/dev/null || true; fi
  kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
export DISPLAY=$display

"$exe" &
app_pid=$!

# Waits for the program's window, lets the page draw, saves the screen as PNG
# and asks the window to close (WM_DELETE_WINDOW, as a window manager would).
"$python" - "$app_pid" "$shot" <<'PY'
import struct, sys, time, zlib
from Xlib import X, display as xdisplay, protocol

pid, shot = int(sys.argv[1]), sys.argv[2]
d = xdisplay.Display()
root = d.screen().root
NET_WM_PID = d.intern_atom('_NET_WM_PID')
WM_PROTOCOLS = d.intern_atom('WM_PROTOCOLS')
WM_DELETE = d.intern_atom('WM_DELETE_WINDOW')

def program_window():
    for w in root.query_tree().children:
        try:
            prop = w.get_full_property(NET_WM_PID, X.AnyPropertyType)
            attrs = w.get_attributes()
        except Exception:
            continue
        if prop and prop.value[0] == pid and attrs.map_state == X.IsViewable:
            return w
    return None

window = None
deadline = time.time() + 60
while window is None and time.time() < deadline:
    window = program_window()
    if window is None:
        time.sleep(0.2)
if window is None:
    sys.exit("the program showed no window within 60 s")
time.sleep(4)  # the page draws its first state within about a second

geo = root.get_geometry()
image = root.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xffffffff)
data = image.data
rows = []
stride = geo.width * 4
for y in range(geo.height):
    line = data[y * stride:(y + 1) * stride]
    rgb = bytearray(geo.width * 3)
    rgb[0::3] = line[2::4]
    rgb[1::3] = line[1::4]
    rgb[2::3] = line[0::4]
    rows.append(b'\0' + bytes(rgb))

def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)

with open(shot, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n')
    f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', geo.width, geo.height, 8, 2, 0, 0, 0)))
    f.write(chunk(b'IDAT', zlib.compress(b''.join(rows), 6)))
    f.write(chunk(b'IEND', b''))

event = protocol.event.ClientMessage(window=window, client_type=WM_PROTOCOLS,
                                     data=(32, [WM_DELETE, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
d.flush()
PY

status=0
for _ in $(seq 1 300); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "the program did not end after its window was closed; stopping it" >&2
  kill -TERM "$app_pid" 2>/dev/null || true
fi
wait "$app_pid" || status=$?
app_pid=""
echo "Screenshot saved to $(pwd)/$shot"
exit "$status"
