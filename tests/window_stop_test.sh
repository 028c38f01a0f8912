#!/usr/bin/env bash
# A copy stopped mid-file in the installed program's real window (Xvfb,
# openbox, xdotool, import): undelete of a FAT32 image with a large and a
# small deleted file, everything ticked and copied with the program slowed
# (stopped and continued by signals) so that Back is answered while the
# large file is being copied. The page waits for the copy, the result page
# follows without a final box, and the stopped file is not kept. Then Back
# to the modes, the device page again, the same image chosen and scanned
# again, and a copy of everything: every file byte-exact, the image
# unchanged.
# Usage: window_stop_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool xclip import compare sha256sum mkfs.vfat mcopy mdel
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
install_program
start_display

head -c $((768 << 20)) /dev/urandom >"$work/big.bin"
head -c 20000 /dev/urandom >"$work/small.bin"
head -c $((840 << 20)) /dev/zero >"$work/fat.img"
mkfs.vfat -F 32 "$work/fat.img" >/dev/null || fail "mkfs.vfat failed"
mcopy -i "$work/fat.img" "$work/small.bin" ::/SMALL.BIN || fail "mcopy failed"
mcopy -i "$work/fat.img" "$work/big.bin" ::/BIG.BIN || fail "mcopy failed"
mdel -i "$work/fat.img" ::/SMALL.BIN ::/BIG.BIN || fail "mdel failed"
# The large original's sum stands in for it, which leaves room on the disk.
sums_wanted=$(sha256sum "$work/big.bin" "$work/small.bin" | cut -c1-64)
rm "$work/big.bin"
before=$(sha256sum "$work/fat.img")
private_session

# The tick box of the item below the top one, "FAT/丢失的文件".
below_tick=(65 206)
# Ticks everything on the result page, Next, and on the path page the new
# folder $1, then runs $2 (if given) and clicks Next: the copy starts.
start_copy() {
  local region
  tick_everything
  # The tick reaches the files only when the tree knows the pointer is over
  # it, which it may not after a box closed above it: then the item below,
  # "FAT/丢失的文件", stays unticked. The pointer then goes over the table
  # and back, and the top item is ticked afresh.
  local below=("${tick_box[0]}" "${tick_box[1]}" $((ox + below_tick[0])) $((oy + below_tick[1])))
  for _ in 1 2 3; do
    poll 30 settled "$work/ticked.png" "${below[@]}"
    limit=10 changed "$work/unticked.png" "$work/ticked.png" "${below[@]}" && break
    xdotool mousemove $((ox + 700)) $((oy + 400))
    sleep 0.2
    xdotool mousemove $((ox + root_tick[0] + 40)) $((oy + root_tick[1] + 60))
    sleep 0.2
    at "${root_tick[@]}"
    poll 30 settled "$work/now.png" "${region[@]}"
    limit=10 changed "$work/unticked.png" "$work/now.png" "${region[@]}" || at "${root_tick[@]}"
  done
  at 1210 951
  wait_width 100 665 || fail "ticking everything and Next did not reach the path page (${WIDTH}x${HEIGHT})"
  rx=$ox ry=$oy
  ox=$X oy=$Y
  mkdir "$1"
  enter 300 214 "$1"
  ${2:-}
  at 596 425
}
# The program runs a fortieth of the time while the throttle runs.
throttle() {
  while kill -STOP "$first" 2>/dev/null; do
    sleep 0.0975
    kill -CONT "$first" 2>/dev/null || break
    sleep 0.0025
  done
}
unthrottle() {
  kill "$throttler" 2>/dev/null
  wait "$throttler" 2>/dev/null
  kill -CONT "$first" 2>/dev/null
}
# Every original has a copy with its bytes under $1.
all_whole() {
  local sums
  sums=$(find "$1" -type f -exec sha256sum {} + | cut -c1-64)
  for wanted in $sums_wanted; do
    grep -qx "$wanted" <<<"$sums" || fail "no byte-exact copy of the file with sum $wanted under $1"
  done
}

# The throttle begins before the copy does: unthrottled, the large file may
# be copied before the first pause.
start_throttle() {
  throttle &
  throttler=$!
  pids+=($throttler)
}

scan "$work/fat.img" stop 0 0
start_copy "$work/target1" start_throttle
# Back on the copy page (left of Next), answered Yes: the focus goes from
# the default No to Yes, which the space bar presses.
poll 300 test -e "$work/target1/数据恢复结果" || fail "the copy did not start"
at 493 425
wait_box 600 || fail "Back on the copy page asked nothing"
xdo windowactivate --sync "$box"
xdotool key Tab space
poll 600 box_gone || fail "the question after Back did not close"
ox=$rx oy=$ry
wait_width 1200 1280 || fail "Back during the copy did not return to the result page (${WIDTH}x${HEIGHT})"
unthrottle
box=
! wait_box 20 || fail "a box titled \"$(box_title)\" followed the stopped copy"
# The stopped file is not kept, not even under a temporary name; the small
# one is there whole or not at all.
left=$(find "$work/target1" -type f)
if [ -n "$left" ]; then
  [ "$(echo "$left" | wc -l)" = 1 ] && cmp -s "$left" "$work/small.bin" ||
    fail "the stopped copy left: $left"
fi

# Back to the modes (the deep recovery offer declined), the same image again.
decline_deep_recovery
eval "$(xdotool getwindowgeometry --shell "$window")"
ox=$X oy=$Y
area=(500 30 $((X + 40)) $((Y + 130)))
shot "$work/modes.png"
click_until_change 134 229 "$work/modes.png" "${area[@]}" || fail "the undelete button did not open the device page"
wait_devices "the second visit"
shot "$work/devices.png"
click_until_change 595 425 "$work/devices.png" "${area[@]}" || fail "Next on the device page did not start the scan"
wait_width 900 1280 || fail "the second scan did not reach the result page (${WIDTH}x${HEIGHT})"
ox=$X oy=$Y

start_copy "$work/target2"
expect_box 1200 "恭喜您" "the copy after the stopped one"
all_whole "$work/target2"
ox=$rx oy=$ry
wait_width 100 1280 || fail "the copy did not return to the result page"
close_after_undelete
[ "$(sha256sum "$work/fat.img")" = "$before" ] || fail "the scanned image changed"
echo "PASS"
