#!/usr/bin/env bash
# A scan whose read hangs, in the installed program's real window (a
# preloaded library holds the image's reads until the test lets them go):
# the scanning page counts the time itself and, once the read has taken
# some seconds, says that it reads sectors hard to read. A second start
# meanwhile shows the "already running" box and ends. 停止扫描 answered Yes
# tells at once that the scan stops, its button off, while the read still
# hangs. Closed then, the program gives up its instance lock before it
# waits for the read: a start while it still ends (its end held by the
# library) runs the wizard.
# Usage: window_hung_scan_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare mkfs.vfat
install_program
start_display

build_hold_library
mkfs.vfat -F 16 -C "$work/held.img" 16384 >/dev/null || fail "mkfs.vfat failed"
private_session
# The scanning page's lines, w h x y from the page's corner: its heading,
# the current item, the time and the stop button.
heading_line=(300 24 20 142)
item_line=(400 24 60 298)
time_line=(300 24 60 336)
stop_button=(100 34 495 408)
region() { local r=("$@"); echo "${r[0]} ${r[1]} $((ox + r[2])) $((oy + r[3]))"; }

# The listing reads freely, the scan's reads are held.
export RV_DISKS=$work/held.img RV_HOLD_NAME=/held.img RV_HOLD_GATE=$work/gate RV_HOLD_EXIT=$work/exitgate
LD_PRELOAD=$work/hold.so open_mode scan 0 0
wait_devices "the held disk"
touch "$work/gate"
at 595 425
poll 600 test -e "$work/gate.held" || fail "no read of the scan was held"
shot "$work/held.png"

# The engine waits for its read; the page moves all the same.
# shellcheck disable=SC2046
poll 100 shows_change "$work/held.png" "$work/now.png" $(region "${time_line[@]}") ||
  fail "the time on the scanning page does not move while the read hangs"
# shellcheck disable=SC2046
poll 150 shows_change "$work/held.png" "$work/now.png" $(region "${item_line[@]}") ||
  fail "the scanning page does not tell the read that takes long"
[ -e "$work/gate" ] || fail "the read was let go"

# A second start while the first scans: the "!" box, and its end with 0.
"$program" >"$work/second.log" 2>&1 &
second=$!
pids+=($second)
box=$(xdo search --sync --onlyvisible --pid "$second" | head -1)
[ -n "$box" ] || fail "the second start showed no window"
[ "$(box_title)" = "!" ] || fail "the second start showed \"$(box_title)\", not the \"!\" box"
xdo windowactivate --sync "$box"
xdotool key Return
second_ended() { ! kill -0 "$second" 2>/dev/null; }
poll 100 second_ended || fail "the second start did not end once its box was closed"
wait "$second"
rc=$?
[ "$rc" = 0 ] || fail "the second start ended with $rc"

# 停止扫描, Yes (the focus goes from the default No to Yes): the page says
# that the scan stops and its button is off while the read still hangs.
shot "$work/scanning.png"
at $((stop_button[2] + 50)) $((stop_button[3] + 17))
wait_box 600 || fail "停止扫描 asked nothing"
[ "$(box_title)" = "警告" ] || fail "停止扫描 showed \"$(box_title)\", not the stop question"
xdo windowactivate --sync "$box"
xdotool key Tab space
poll 600 box_gone || fail "the stop question did not close"
xdotool mousemove $((ox + 300)) $((oy + 250))
# shellcheck disable=SC2046
poll 30 shows_change "$work/scanning.png" "$work/now.png" $(region "${heading_line[@]}") ||
  fail "the scanning page does not say that the scan stops"
# shellcheck disable=SC2046
poll 30 shows_change "$work/scanning.png" "$work/now.png" $(region "${stop_button[@]}") ||
  fail "the stop button is not off while the scan stops"
shot "$work/stopping.png"
[ -e "$work/gate" ] && ! ended || fail "the scan ended before its read was let go"

# Closed while the stopped scan waits for its read, the program ends; its
# end is held before the process goes. The lock is free by then: a new start
# runs the wizard, with its 665x497 window, not the "!" box.
touch "$work/exitgate"
one=$first
at 636 8
poll 300 test -e "$work/exitgate.held" || fail "closing the stopping scan did not end the program"
kill -0 "$one" 2>/dev/null || fail "the first instance ended before its held end"
start_wizard again
eval "$(xdotool getwindowgeometry --shell "$window")"
box=$window
[ "$(box_title)" != "!" ] || fail "a start while the first instance still ends shows the \"!\" box: it holds the lock"
[ "$WIDTH" = 665 ] && [ "$HEIGHT" = 497 ] || fail "the new start shows a ${WIDTH}x${HEIGHT} window, not the wizard"
again=$first
first=$one
rm "$work/exitgate"
wait_end 300 || fail "the first instance did not end once its end was let go"
[ "$rc" = 0 ] || fail "the first instance ended with $rc"
first=$again
end_wizard
rm "$work/gate"
echo "PASS"
