#!/usr/bin/env bash
# The installed program end to end in a real X session (Xvfb, openbox,
# xdotool, import), on images made here and named in RV_DISKS: undelete of a
# FAT32 and an NTFS image with a deleted file, and deep recovery of a raw
# image with a picture. Each run finds the file by a name search, ticks it,
# copies it to a folder of the test and compares the bytes with the
# original's. Also: the preview panel shows the picture, a missing name shows
# the "nothing found" box, a target that does not exist is refused, closing
# the result page after undelete offers deep recovery, and no scanned image
# changes. Every step waits, bounded, for what the screen shows, and every
# text typed is read back through the clipboard (xclip) before it is used.
# Usage: window_e2e_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool xclip import compare convert cjpeg sha256sum cmp mkfs.vfat mcopy mdel mkntfs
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

targets=0
# Searches $1, which must list one file, ticks its row, and goes through the
# path page (a target that does not exist is refused) and the copy page; the
# one copied file must hold the bytes of $2.
copy_found() {
  search "$1"
  # The unticked box is shot with the pointer on it, so that a hover look is
  # not taken for the tick.
  xdotool mousemove $((ox + 345)) $((oy + 216))
  poll 30 settled "$work/unticked.png" "${tick_region[0]}" "${tick_region[1]}" \
    $((${tick_region[2]} + ox)) $((${tick_region[3]} + oy))
  limit=10 click_until_change 345 216 "$work/unticked.png" "${tick_region[0]}" "${tick_region[1]}" \
    $((${tick_region[2]} + ox)) $((${tick_region[3]} + oy)) || fail "$1 could not be ticked"
  at 1210 951
  wait_width 100 665 || fail "ticking $1 and Next did not reach the path page (${WIDTH}x${HEIGHT})"
  local rx=$ox ry=$oy
  ox=$X oy=$Y
  # The targets lie on /tmp's file system: an image file is a disk of its
  # own, so a target on the scanned image's file system would need it
  # mounted; the path page's unit tests cover that refusal.
  enter 300 214 "$work/nowhere"
  at 596 425
  # The field holds an absolute path, so a warning here is the refusal
  # "存放路径不存在，请重新选择存放路径！".
  expect_box 100 "警告" "a target that does not exist"
  targets=$((targets + 1))
  local to=$work/target$targets
  mkdir "$to"
  enter 300 214 "$to"
  at 596 425
  # "恢复完成" in a box titled "恭喜您"; failures show a warning instead.
  expect_box 600 "恭喜您" "copying $1"
  local copied
  copied=$(find "$to" -type f)
  [ -n "$copied" ] && [ "$(echo "$copied" | wc -l)" = 1 ] || fail "copying $1 made: $copied"
  [[ $copied == "$to/数据恢复结果/"* ]] || fail "the copy of $1 is not in the result folder: $copied"
  cmp "$copied" "$2" || fail "the copy of $1 differs from the original"
  # The wizard returns to the result page.
  ox=$rx oy=$ry
  wait_width 100 1280 || fail "the copy of $1 did not return to the result page"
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
limit=5000 click_until_change 418 215 "$work/listed.png" 280 180 $((ox + 960)) $((oy + 320)) ||
  fail "no preview panel opened"
pictured() { shot "$work/preview.png" && [ "$(convert "$work/preview.png" -crop 80x80+$((ox + 1066))+$((oy + 370)) -unique-colors txt:- | wc -l)" -gt 100 ]; }
poll 100 pictured || fail "the preview panel shows no picture"
# A missing name: the untitled box "没有找到符合条件的文件。".
search "NOSUCHNAME" box
expect_box 100 "" "a search for a missing name"
copy_found "JPG" "$work/a.jpg"
close_page 665 || fail "closing the deep result page did not return to the modes (${WIDTH}x${HEIGHT})"
[ -z "$box" ] || fail "closing the deep result page showed a box: $(box_title)"
end_wizard

[ "$(sha256sum "${images[@]}")" = "$before" ] || fail "a scanned image changed"
echo "PASS"
