#!/usr/bin/env bash
# Closing the installed program's real window while the reads of its only
# disk hang for good (a preloaded library holds them until the test lets
# them go): the undelete button, the device page that reads, its close
# button back to the modes and the close button there. The process must end
# while the read still hangs, and a new start must then run the wizard, not
# the "already running" box.
# Usage: window_close_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare
install_program
start_display
held_disk_wizard held

# The wizard's own close button, at its title bar's right end.
close_button=(636 8)
shot "$work/held.png"
click_until_change "${close_button[@]}" "$work/held.png" "${area[@]}" ||
  fail "closing the device page did not return to the modes"
limit=0 changed "$work/modes.png" "$work/now.png" "${area[@]}" &&
  fail "closing the device page did not show the modes"
start=$(date +%s.%N)
at "${close_button[@]}"
# The bound is generous: the program itself waits a second at most.
wait_end 300 || fail "closing on the mode page did not end the program while a read hung"
echo "the program ended $(echo "$(date +%s.%N) - $start" | bc) s after the close, the read still held"
[ "$rc" = 0 ] || fail "the program ended with $rc"
[ -e "$work/gate" ] || fail "the read was let go before the program ended"

# The lock is free: a new start runs the wizard, with its 665x497 window,
# and no box titled "!".
start_wizard again
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 665 ] && [ "$HEIGHT" = 497 ] || fail "the new start shows a ${WIDTH}x${HEIGHT} window, not the wizard"
box=$window
[ "$(box_title)" = "" ] || fail "the new start shows the box \"$(box_title)\""
end_wizard
rm "$work/gate"
