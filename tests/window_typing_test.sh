#!/usr/bin/env bash
# Typing after a result large enough for the window-modal progress boxes, in
# the installed program's real window (Xvfb, openbox, xdotool): undelete of
# a FAT32 image with over ten thousand deleted files shows the result
# page's build progress and, for a name search, the search progress; once
# each has gone, the result page's name field and then the path page's path
# field take the keys typed (read back through the clipboard), and the
# copy of the file searched for, to the path typed, is byte-exact.
# Usage: window_typing_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool xclip import compare cmp mkfs.vfat mcopy mdel
install_program
start_display

# The pages show their progress above ten thousand entries: ten thousand
# and one small files in one folder, all deleted, and one larger file.
export MTOOLS_SKIP_CHECK=1
mkdir "$work/MANY"
for i in $(seq 10001); do echo "$i" >"$work/MANY/F$i.TXT"; done
head -c 30000 /dev/urandom >"$work/gone.bin"
truncate -s 40M "$work/fat.img"
mkfs.vfat -F 32 "$work/fat.img" >/dev/null || fail "mkfs.vfat failed"
mcopy -s -i "$work/fat.img" "$work/MANY" ::/ || fail "mcopy of the folder failed"
mcopy -i "$work/fat.img" "$work/gone.bin" ::/GONE.BIN || fail "mcopy failed"
mdel -i "$work/fat.img" "::/MANY/*" ::/GONE.BIN || fail "mdel failed"
private_session

scan "$work/fat.img" large 0 0
# The name field, after the build progress has gone; the search for the
# file shows the search progress, after which the field is typed in again.
search "ONE.BIN"
# The one row found, ticked; Next opens the path page.
region=("${tick_region[0]}" "${tick_region[1]}" $((tick_region[2] + ox)) $((tick_region[3] + oy)))
xdotool mousemove $((ox + 345)) $((oy + 216))
poll 30 settled "$work/unticked.png" "${region[@]}"
limit=10 click_until_change 345 216 "$work/unticked.png" "${region[@]}" || fail "the file found could not be ticked"
at 1210 951
wait_width 100 665 || fail "Next did not reach the path page (${WIDTH}x${HEIGHT})"
ox=$X oy=$Y
mkdir "$work/target"
enter 300 214 "$work/target"
at 596 425
expect_box 600 "恭喜您" "copying to the path typed"
copied=$(find "$work/target" -type f)
[ "$(echo "$copied" | wc -l)" = 1 ] && cmp "$copied" "$work/gone.bin" || fail "the copy made: $copied"
echo "PASS"
