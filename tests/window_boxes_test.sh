#!/usr/bin/env bash
# Where the wizard's boxes open, in the installed program's real window
# (Xvfb, openbox, xdotool): the scan-failure box of a volume that cannot be
# read, and the stop question while a scan's read hangs, each lie within
# the wizard's window, centred on it.
# Usage: window_boxes_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare mkfs.vfat mkntfs
install_program
start_display

build_hold_library
# NTFS whose $MFT and its mirror were wiped: the volume cannot be read.
truncate -s 32M "$work/failure.img"
mkntfs -F -f -q "$work/failure.img" >/dev/null 2>&1 || fail "mkntfs failed"
cluster=$(($(od -An -tu2 -j11 -N2 "$work/failure.img") * $(od -An -tu1 -j13 -N1 "$work/failure.img")))
for at in 48 56; do
  dd if=/dev/zero of="$work/failure.img" bs="$cluster" seek="$(od -An -tu8 -j$at -N8 "$work/failure.img")" count=1 \
    conv=notrunc status=none
done
mkfs.vfat -F 16 -C "$work/held.img" 16384 >/dev/null || fail "mkfs.vfat failed"
private_session

# The box lies within the wizard and its centre is the wizard's, but for
# the frame openbox draws around the box; $1 names the box.
centred() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local wl=$X wt=$Y ww=$WIDTH wh=$HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$box")"
  [ "$X" -ge "$wl" ] && [ "$Y" -ge "$wt" ] && [ $((X + WIDTH)) -le $((wl + ww)) ] &&
    [ $((Y + HEIGHT)) -le $((wt + wh)) ] || fail "$1 (${WIDTH}x${HEIGHT}+$X+$Y) is not within the wizard (${ww}x${wh}+$wl+$wt)"
  local dx=$((2 * X + WIDTH - 2 * wl - ww)) dy=$((2 * Y + HEIGHT - 2 * wt - wh))
  [ "${dx#-}" -le 60 ] && [ "${dy#-}" -le 60 ] || fail "$1 (${WIDTH}x${HEIGHT}+$X+$Y) is not centred on the wizard (${ww}x${wh}+$wl+$wt)"
}

# The failure box of an undelete that cannot read the volume.
export RV_DISKS=$work/failure.img
open_mode failure 0 0
wait_devices "the unreadable volume"
at 595 425
wait_box 600 || fail "the scan of the unreadable volume showed no box"
[ "$(box_title)" = "扫描失败" ] || fail "the box after the scan is titled \"$(box_title)\", not \"扫描失败\""
centred "the scan-failure box"
close_box
close_page 665
end_wizard

# The stop question while the scan's read hangs: the listing reads freely,
# the scan's reads are held.
export RV_DISKS=$work/held.img RV_HOLD_NAME=/held.img RV_HOLD_GATE=$work/gate
LD_PRELOAD=$work/hold.so open_mode held 2 1
wait_devices "the held disk"
touch "$work/gate"
at 595 425
poll 600 test -e "$work/gate.held" || fail "no read of the scan was held"
close_page || fail "closing the scanning page asked nothing"
[ "$(box_title)" = "警告" ] || fail "closing the scanning page showed \"$(box_title)\", not the stop question"
centred "the stop question"
close_box
rm "$work/gate"
echo "PASS"
