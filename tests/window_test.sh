#!/usr/bin/env bash
# The installed program in a real X session: Xvfb with openbox, driven with
# xdotool, looked at with ImageMagick's import. Checks the frameless 665x497
# window, the six mode buttons and their hover frame, the second start's
# "already running" box, and a deep scan of an image named in RV_DISKS from
# the mode page to the end of the scanning page.
# Usage: window_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool import compare cjpeg
install_program

# Without a display the program says so and fails, instead of aborting.
message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>&1)
rc=$?
[ "$rc" -ne 0 ] && [ "$rc" -lt 128 ] || fail "without a display the program ended with $rc"
[[ $message == *"no display"* ]] || fail "without a display the program said: $message"

start_display

# A small image: random bytes with a JPEG at 1 MiB.
head -c $((64 * 64 * 3)) /dev/urandom | { printf 'P6\n64 64\n255\n'; cat; } >"$work/a.ppm"
cjpeg -quality 90 "$work/a.ppm" >"$work/a.jpg" || fail "cjpeg failed"
head -c $((4 << 20)) /dev/zero >"$work/disk.img"
dd if="$work/a.jpg" of="$work/disk.img" bs=1M seek=1 conv=notrunc status=none

private_session
export RV_DISKS=$work/disk.img
start_wizard first
[ "$WIDTH" = 665 ] && [ "$HEIGHT" = 497 ] || fail "window is ${WIDTH}x${HEIGHT}, not 665x497"

# Frameless: the title bar starts at the window's top edge, with nothing of a
# window manager's frame above it (the root window there is black).
above=$(pixel $((wx + 300)) $((wy - 2)))
inside=$(pixel $((wx + 300)) $((wy + 2)))
black "$above" || fail "something is drawn above the window ($above): not frameless"
black "$inside" && fail "the window's top edge is not drawn"

# The six buttons: centres in two rows of three, 199 pixels apart across
# (139 + 60) and 149 down (109 + 40); each shows its hover frame.
xdotool mousemove $((wx + 5)) $((wy + 470))
page=(665 497 "$wx" "$wy")
poll 30 settled "$work/rest.png" "${page[@]}" || fail "the mode page does not settle"
# The hover frame of the button at cx, cy is drawn in a new shot, or gone
# again.
hovered() {
  shot "$work/hover.png"
  inner=$(differ "$work/rest.png" "$work/hover.png" 139 109 $((cx - 69)) $((cy - 54)))
  [ "${inner:-0}" -gt 100 ]
}
unhovered() {
  shot "$work/unhover.png" &&
    [ "$(differ "$work/rest.png" "$work/unhover.png" 139 109 $((cx - 69)) $((cy - 54)))" = 0 ]
}
for row in 0 1; do
  for col in 0 1 2; do
    cx=$((wx + 134 + col * 199)) cy=$((wy + 229 + row * 149))
    xdotool mousemove "$cx" "$cy"
    poll 30 hovered || fail "button at row $row column $col shows no hover frame ($inner pixels)"
    # Only the button itself changes, not the page around it (the tool tip
    # opens below the pointer, so look above the button).
    outside=$(differ "$work/rest.png" "$work/hover.png" 139 20 $((cx - 69)) $((cy - 80)))
    [ "${outside:-0}" -eq 0 ] || fail "hovering row $row column $col changed the page above it"
    xdotool mousemove $((wx + 5)) $((wy + 470))
    poll 30 unhovered || fail "the hover frame of row $row column $col stays"
  done
done

# A second start shows the "already running" box and ends with 0.
"$program" >"$work/second.log" 2>&1 &
second=$!
for _ in $(seq 200); do box=$(xdotool search --onlyvisible --pid "$second" 2>/dev/null | head -1); [ -n "$box" ] && break; sleep 0.1; done
[ -n "$box" ] || fail "no \"already running\" box"
shot "$work/box.png"
xdotool windowactivate --sync "$box" key --window "$box" Return 2>/dev/null || xdotool key Return
for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && fail "the second start did not end"
wait "$second"
rc=$?
[ "$rc" = 0 ] || fail "the second start ended with $rc"

# Deep recovery: mode page, device page (the image's rows), Next, scan, and
# the result page that follows full screen.
xdotool mousemove $((wx + 531)) $((wy + 377)) click 1
device_rows() {
  shot "$work/devices.png"
  rows=$(differ "$work/rest.png" "$work/devices.png" 600 60 $((wx + 20)) $((wy + 160)))
  [ "${rows:-0}" -gt 0 ]
}
poll 50 device_rows || fail "the device page did not appear"
ox=$wx oy=$wy
wait_devices "deep recovery"
poll 30 settled "$work/devices.png" "${page[@]}" || fail "the device page does not settle"
xdotool mousemove $((wx + 595)) $((wy + 425)) click 1
wait_width 300 1280
[ "$WIDTH" = 1280 ] && [ "$HEIGHT" = 1024 ] || fail "the scan did not reach the result page (${WIDTH}x${HEIGHT})"
grep -q "一共扫描到1个文件" "$work/first.log" || fail "the deep scan did not find the JPEG: $(cat "$work/first.log")"

# Closing the result page of a deep scan returns to the mode page at
# 665x497; closing there ends the program with 0.
xdotool key --window "$window" alt+F4 2>/dev/null
wait_width 100 665
[ "$WIDTH" = 665 ] && [ "$HEIGHT" = 497 ] || fail "closing the result page did not return to the modes (${WIDTH}x${HEIGHT})"
xdotool key --window "$window" alt+F4 2>/dev/null
wait_end 100 || fail "closing on the mode page did not end the program"
[ "$rc" = 0 ] || fail "the program ended with $rc"
echo "PASS"
