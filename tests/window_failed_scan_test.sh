#!/usr/bin/env bash
# The device page after a failed scan, in the installed program's real
# window: three images listed (FAT12, FAT16, FAT32), the third chosen and
# its reads failing from the scan's start (a preloaded library fails them
# while a file exists). After the failure box the page lists the disks
# again, the third image's row no longer naming FAT32, and the third row is
# still the chosen one, not the first: Next takes it again.
# Usage: window_failed_scan_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare mkfs.vfat
install_program
start_display

build_hold_library
mkfs.vfat -F 12 -C "$work/a12.img" 2048 >/dev/null &&
  mkfs.vfat -F 16 -C "$work/b16.img" 16384 >/dev/null &&
  mkfs.vfat -F 32 -C "$work/c32.img" 34000 >/dev/null || fail "mkfs.vfat failed"
private_session
export RV_DISKS=$work/a12.img:$work/b16.img:$work/c32.img RV_HOLD_NAME=/c32.img RV_FAIL_GATE=$work/failing

# Row $1 of the device table: w h x y on the screen.
row_region() { echo "500 $((device_row_y[1] - 6)) $((ox + 50)) $((oy + device_row_y[0] + $1 * device_row_y[1] - device_row_y[1] / 2 + 3))"; }
# The table, the pointer off it, once it no longer changes; in $1.
table_shot() {
  xdotool mousemove $((ox + 300)) $((oy + 60))
  poll 30 settled "$1" 600 100 $((ox + 20)) $((oy + 160)) || fail "the device table does not settle"
}

LD_PRELOAD=$work/hold.so open_mode failed 0 0
wait_devices "the three images"
pick_device_row 2 "the three images"
table_shot "$work/chosen.png"

touch "$work/failing"
at 595 425
wait_box 600 || fail "the scan of the failing image showed no box"
[ "$(box_title)" = "扫描失败" ] || fail "the box after the scan is titled \"$(box_title)\", not \"扫描失败\""
close_box
wait_devices "the listing after the failed scan"
# The listing has read the failing image again: its row shows it.
# shellcheck disable=SC2046
poll 100 shows_change "$work/chosen.png" "$work/now.png" $(row_region 2) ||
  fail "the failing image's row did not change after the failed scan"
table_shot "$work/after.png"
for row in 0 1; do
  # shellcheck disable=SC2046
  [ "$(differ "$work/chosen.png" "$work/after.png" $(row_region $row))" -le 20 ] ||
    fail "row $row is chosen after the failed scan, not the row the user chose"
done

# Next again takes the chosen image, which undelete now refuses: it no
# longer shows a FAT volume. (The first row's would be scanned.)
at 595 425
expect_box 600 "警告" "Next on the failing image's row"
shot "$work/refused.png"
click_until_change 492 425 "$work/refused.png" "${area[@]}" || fail "Back on the device page did not return to the modes"
rm "$work/failing"
end_wizard
echo "PASS"
