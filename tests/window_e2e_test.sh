#!/usr/bin/env bash
# The installed program end to end in a real X session (Xvfb, openbox,
# xdotool, import), on images made here and named in RV_DISKS: undelete of a
# FAT32 and an NTFS image with a deleted file, and deep recovery of a raw
# image with a picture. Each run finds the file by a name search, ticks it,
# copies it to a folder of the test and compares the bytes with the
# original's. Also: the preview panel shows the picture, a missing name shows
# the "nothing found" box, a target that does not exist is refused, closing
# the result page after undelete offers deep recovery, and no scanned image
# changes.
# Usage: window_e2e_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool import compare convert cjpeg sha256sum cmp mkfs.vfat mcopy mdel mkntfs
fixture=$build/tests/make_ntfs_fixture
[ -x "$fixture" ] || skip "make_ntfs_fixture is not built"
install_program
start_display

head -c 30000 /dev/urandom >"$work/keep.bin"
head -c 50000 /dev/urandom >"$work/gone.bin"

# FAT32: two files, one deleted.
export MTOOLS_SKIP_CHECK=1
head -c $((40 << 20)) /dev/zero >"$work/fat.img"
mkfs.vfat -F 32 "$work/fat.img" >/dev/null || fail "mkfs.vfat failed"
mcopy -i "$work/fat.img" "$work/keep.bin" ::/KEEP.BIN || fail "mcopy failed"
mcopy -i "$work/fat.img" "$work/gone.bin" ::/GONE.BIN || fail "mcopy failed"
mdel -i "$work/fat.img" ::/GONE.BIN || fail "mdel failed"

# NTFS: the same, written and deleted without mounting.
head -c $((32 << 20)) /dev/zero >"$work/ntfs.img"
mkntfs -F -f -q "$work/ntfs.img" >/dev/null 2>&1 || fail "mkntfs failed"
"$fixture" "$work/ntfs.img" "+/keep.bin=$work/keep.bin" "+/gone.bin=$work/gone.bin" -/gone.bin ||
  fail "make_ntfs_fixture failed"

# Raw: zeros with one JPEG at 1 MiB.
head -c $((96 * 96 * 3)) /dev/urandom | { printf 'P6\n96 96\n255\n'; cat; } >"$work/a.ppm"
cjpeg -quality 90 "$work/a.ppm" >"$work/a.jpg" || fail "cjpeg failed"
head -c $((32 << 20)) /dev/zero >"$work/raw.img"
dd if="$work/a.jpg" of="$work/raw.img" bs=1M seek=1 conv=notrunc status=none

images=("$work/fat.img" "$work/ntfs.img" "$work/raw.img")
before=$(sha256sum "${images[@]}")
private_session

# Visible windows of the program other than the wizard: its boxes.
boxes() { xdotool search --onlyvisible --pid "$first" 2>/dev/null | grep -vx "$window"; }
# Waits up to $1 tenths of a second for a box; sets "box".
wait_box() {
  box=
  for _ in $(seq "$1"); do box=$(boxes | head -1); [ -n "$box" ] && return; sleep 0.1; done
}
close_box() { xdotool windowactivate --sync "$box" key --window "$box" Return 2>/dev/null || xdotool key Return; sleep 0.5; }

# Starts the wizard on image $1 (log $2), picks the mode button at column
# $3 row $4 and the image's row, and waits for the full-screen result page.
scan() {
  export RV_DISKS=$1
  start_wizard "$2"
  xdotool mousemove $((wx + 134 + $3 * 199)) $((wy + 229 + $4 * 149)) click 1
  sleep 1.5
  xdotool mousemove $((wx + 595)) $((wy + 425)) click 1
  wait_width 300 1280
  [ "$WIDTH" = 1280 ] || fail "the $2 scan did not reach the result page (${WIDTH}x${HEIGHT})"
  ox=$X oy=$Y
  sleep 1
}
# Clicks a point of the full-screen result page, the pointer resting on it
# first as a person's would.
at() { xdotool windowactivate --sync "$window" 2>/dev/null; xdotool mousemove $((ox + $1)) $((oy + $2)); sleep 0.3; xdotool click 1; sleep 0.3; }
# Types $1 into the name field and presses the search button.
search() {
  at 570 165
  xdotool key ctrl+a; sleep 0.2; xdotool type --delay 60 "$1"; sleep 0.2
  at 812 165
  sleep 1
}

# Types $1 into the path page's field and presses Next.
target() {
  ox=$px oy=$py
  at 300 214
  xdotool key ctrl+a; sleep 0.2; xdotool type --delay 60 "$1"; sleep 0.2
  at 596 425
}
targets=0
# Searches $1, which must list one file without a box, ticks its row, and
# goes through the path page (a target that does not exist is refused) and
# the copy page; the one copied file must hold the bytes of $2.
copy_found() {
  search "$1"
  wait_box 10
  [ -z "$box" ] || fail "the search for $1 showed a box"
  # The tick shows in its box; a click the program missed is tried again.
  shot "$work/unticked.png"
  for _ in 1 2 3; do
    at 345 216
    shot "$work/ticked.png"
    [ "$(differ "$work/unticked.png" "$work/ticked.png" 14 14 338 209)" -gt 10 ] && break
  done
  [ "$(differ "$work/unticked.png" "$work/ticked.png" 14 14 338 209)" -gt 10 ] || fail "$1 could not be ticked"
  at 1210 951
  wait_width 50 665
  [ "$WIDTH" = 665 ] || fail "ticking $1 and Next did not reach the path page (${WIDTH}x${HEIGHT})"
  px=$X py=$Y rx=$ox ry=$oy
  # The targets lie on /tmp's file system: an image file is a disk of its
  # own, so a target on the scanned image's file system would need it
  # mounted; the path page's unit tests cover that refusal.
  target "$work/nowhere"
  wait_box 50
  [ -n "$box" ] || fail "a target that does not exist was not refused"
  close_box
  targets=$((targets + 1))
  local to=$work/target$targets
  mkdir "$to"
  # Typing the program missed shows the empty path's refusal: tried again.
  local copied=
  for _ in 1 2 3; do
    target "$to"
    wait_box 300
    [ -n "$box" ] || fail "copying $1 did not end with a box"
    close_box
    copied=$(find "$to" -type f)
    [ -n "$copied" ] && break
  done
  [ -n "$copied" ] && [ "$(echo "$copied" | wc -l)" = 1 ] || fail "copying $1 made: $copied"
  [[ $copied == "$to/数据恢复结果/"* ]] || fail "the copy of $1 is not in the result folder: $copied"
  cmp "$copied" "$2" || fail "the copy of $1 differs from the original"
  # The wizard returns to the result page.
  ox=$rx oy=$ry
  wait_width 50 1280
  [ "$WIDTH" = 1280 ] || fail "the copy of $1 did not return to the result page"
}

# Closes the result page of an undelete: the box that offers deep recovery
# opens (417x283); declined, the mode page is back; closed there, the
# program ends with 0.
close_after_undelete() {
  xdotool windowactivate --sync "$window" key --window "$window" alt+F4 2>/dev/null
  wait_box 50
  [ -n "$box" ] || fail "closing the result page after undelete offered no deep recovery"
  eval "$(xdotool getwindowgeometry --shell "$box")"
  [ "$WIDTH" = 417 ] && [ "$HEIGHT" = 283 ] || fail "the deep recovery offer is ${WIDTH}x${HEIGHT}, not 417x283"
  shot "$work/offer.png"
  # Its close button, at the title bar's right end.
  xdotool mousemove $((X + 391)) $((Y + 15)) click 1
  wait_width 100 665
  [ "$WIDTH" = 665 ] || fail "declining deep recovery did not return to the modes (${WIDTH}x${HEIGHT})"
  end_wizard
}
# Closes the mode page with its title bar's close button.
end_wizard() {
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + 636)) $((Y + 8)) click 1
  wait_end 100 || fail "closing on the mode page did not end the program"
  [ "$rc" = 0 ] || fail "the program ended with $rc"
}

# Undelete (first mode button) of each file system image.
scan "$work/fat.img" fat 0 0
copy_found "ONE.BIN" "$work/gone.bin"
close_after_undelete
scan "$work/ntfs.img" ntfs 0 0
copy_found "GONE.BIN" "$work/gone.bin"
close_after_undelete

# Deep recovery (last mode button) of the raw image.
scan "$work/raw.img" deep 2 1
grep -q "一共扫描到1个文件" "$work/deep.log" || fail "the deep scan did not find the JPEG"
# A search for the picture's type lists it; a click on its row opens the
# preview panel over the table, showing the picture.
search "JPG"
shot "$work/listed.png"
at 418 215
sleep 2
shot "$work/preview.png"
panel=$(differ "$work/listed.png" "$work/preview.png" 280 180 960 320)
[ "${panel:-0}" -gt 5000 ] || fail "no preview panel opened ($panel pixels changed)"
colours=$(convert "$work/preview.png" -crop 80x80+1066+370 -unique-colors txt:- | wc -l)
[ "$colours" -gt 100 ] || fail "the preview panel shows no picture ($colours colours)"
# A missing name: the "nothing found" box (a search the program missed is
# tried again).
for _ in 1 2 3; do
  search "NOSUCHNAME"
  wait_box 30
  [ -n "$box" ] && break
done
[ -n "$box" ] || fail "a search for a missing name showed no box"
shot "$work/nothing.png"
close_box
copy_found "JPG" "$work/a.jpg"
xdotool windowactivate --sync "$window" key --window "$window" alt+F4 2>/dev/null
wait_width 100 665
[ "$WIDTH" = 665 ] || fail "closing the deep result page did not return to the modes (${WIDTH}x${HEIGHT})"
end_wizard

[ "$(sha256sum "${images[@]}")" = "$before" ] || fail "a scanned image changed"
echo "PASS"
