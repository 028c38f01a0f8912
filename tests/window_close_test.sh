#!/usr/bin/env bash
# Closing the installed program's real window while the reads of its only
# disk hang for good (a preloaded library holds them until the test lets
# them go): the undelete button, the device page that reads, its close
# button back to the modes and the close button there. The process must end
# while the read still hangs, and a new start must then run the wizard, not
# the "already running" box. In it a copy whose read hangs is closed: the
# copy is stopped as Back stops it, a second close ends the program, and
# no file is left under its own name. A deep scan whose read
# hangs ends the same way.
# Usage: window_close_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare mcopy mdel bc
install_program
start_display
held_disk_wizard held

# The wizard's own close button, at its title bar's right end.
close_button=(636 8)
# Measures, from the close on, how long the program takes to end while the
# read still hangs; $1 and $2 name what is closed in a failure's message.
close_ends_program() {
  local start
  start=$(date +%s.%N)
  at "${close_button[@]}"
  wait_end 300 || fail "closing $1 did not end the program while $2 read hung"
  echo "the program ended $(echo "$(date +%s.%N) - $start" | bc) s after closing $1, $2 read still held"
  [ "$rc" = 0 ] || fail "the program ended with $rc"
  [ -e "$work/gate" ] || fail "the read was let go before the program ended"
}
# Closes the page of a running $1 (copy or scan) whose read hangs: the
# question to stop it is answered Yes, and a second close ends the program.
close_stopped_run() {
  at "${close_button[@]}"
  wait_box 600 || fail "closing the $1 page asked nothing"
  xdo windowactivate --sync "$box"
  xdotool key Tab space
  poll 600 box_gone || fail "the question after closing the $1 page did not close"
  close_ends_program "the $1 page again" "the stopped $1's"
}

shot "$work/held.png"
click_until_change "${close_button[@]}" "$work/held.png" "${area[@]}" ||
  fail "closing the device page did not return to the modes"
limit=0 changed "$work/modes.png" "$work/now.png" "${area[@]}" &&
  fail "closing the device page did not show the modes"
# The bound is generous: the program itself waits a second at most.
close_ends_program "the mode page" "a"

# The lock is free: a new start runs the wizard, with its 665x497 window,
# and no box titled "!". Its disk now holds a deleted file of 3 MiB, read
# freely until the copy of it begins.
rm "$work/gate"
export MTOOLS_SKIP_CHECK=1
head -c $((3 << 20)) /dev/urandom >"$work/gone.bin"
mkfs.vfat -F 16 -C "$work/files.img" 16384 >/dev/null || fail "mkfs.vfat failed"
mcopy -i "$work/files.img" "$work/gone.bin" ::/GONE.BIN || fail "mcopy failed"
mdel -i "$work/files.img" ::/GONE.BIN || fail "mdel failed"
mv "$work/files.img" "$work/held.img"
LD_PRELOAD=$work/hold.so open_mode again 0 0
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 665 ] && [ "$HEIGHT" = 497 ] || fail "the new start shows a ${WIDTH}x${HEIGHT} window, not the wizard"
box=$window
[ "$(box_title)" = "" ] || fail "the new start shows the box \"$(box_title)\""
wait_devices "the new start"
shot "$work/devices.png"
click_until_change 595 425 "$work/devices.png" "${area[@]}" || fail "Next on the device page did not start the scan"
wait_width 900 1280 || fail "the scan did not reach the result page (${WIDTH}x${HEIGHT})"
ox=$X oy=$Y
tick_everything
at 1210 951
wait_width 100 665 || fail "ticking everything and Next did not reach the path page (${WIDTH}x${HEIGHT})"
ox=$X oy=$Y
mkdir "$work/target"
enter 300 214 "$work/target"
# The copy's reads of the file hang.
rm -f "$work/gate.held"
touch "$work/gate"
at 596 425
poll 600 test -e "$work/gate.held" || fail "no read of the copy was held"

# Closed, the copy asks whether to stop; Yes (the focus goes from the
# default No to Yes) stops it as Back does, and the page waits for the read.
close_stopped_run copy
# Nothing lies under a found file's own name: what the copy began keeps its
# temporary name.
left=$(find "$work/target" -type f)
named=$(echo "$left" | grep -v '/\.[^/]*\.rvpart[0-9]*$')
[ -z "$named" ] || fail "the stopped copy left a file under its own name: $named"

# A deep scan whose read hangs, closed: the scan asks whether to stop; Yes,
# and closed again while the stopped scan still waits, the program ends.
rm "$work/gate" "$work/gate.held"
LD_PRELOAD=$work/hold.so open_mode scan 2 1
wait_devices "the scan's start"
touch "$work/gate"
shot "$work/devices.png"
click_until_change 595 425 "$work/devices.png" "${area[@]}" || fail "Next on the device page did not start the scan"
poll 600 test -e "$work/gate.held" || fail "no read of the scan was held"
close_stopped_run scan
rm "$work/gate"
