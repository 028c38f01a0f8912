#!/usr/bin/env bash
# The installed program end to end in a real X session (Xvfb, openbox,
# xdotool, import): a deep recovery of a raw image with a picture, from the
# mode page through the result page (preview, name search, ticking) and the
# path page to the copy page, then the copied bytes against the original's;
# the scanned image is the same after everything.
# Usage: window_e2e_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
source "$(dirname "$0")/window_lib.sh"
need_tools Xvfb openbox xdotool import compare cjpeg sha256sum cmp
install_program
start_display

# A raw image: zeros with one JPEG at 1 MiB.
head -c $((96 * 96 * 3)) /dev/urandom | { printf 'P6\n96 96\n255\n'; cat; } >"$work/a.ppm"
cjpeg -quality 90 "$work/a.ppm" >"$work/a.jpg" || fail "cjpeg failed"
head -c $((32 << 20)) /dev/zero >"$work/raw.img"
dd if="$work/a.jpg" of="$work/raw.img" bs=1M seek=1 conv=notrunc status=none
before=$(sha256sum <"$work/raw.img")

private_session
export RV_DISKS=$work/raw.img
start_wizard deep

# Deep recovery: mode page, device page, Next; the result page is full screen.
xdotool mousemove $((wx + 531)) $((wy + 377)) click 1
sleep 1.5
xdotool mousemove $((wx + 595)) $((wy + 425)) click 1
wait_width 300 1280
[ "$WIDTH" = 1280 ] || fail "the deep scan did not reach the result page (${WIDTH}x${HEIGHT})"
sleep 1
grep -q "一共扫描到1个文件" "$work/deep.log" || fail "the deep scan did not find the JPEG"
ox=$X oy=$Y
# Screen point of a point of the full-screen page.
at() { xdotool mousemove $((ox + $1)) $((oy + $2)) "${@:3}"; }
# Visible windows of the program other than the wizard: its message boxes.
boxes() { xdotool search --onlyvisible --pid "$first" 2>/dev/null | grep -vx "$window"; }
# Waits up to $1 tenths of a second for a message box; sets "box".
wait_box() {
  box=
  for _ in $(seq "$1"); do box=$(boxes | head -1); [ -n "$box" ] && return; sleep 0.1; done
}
close_box() { xdotool windowactivate --sync "$box" key --window "$box" Return 2>/dev/null || xdotool key Return; sleep 0.5; }

# A search for the picture's type lists it in the table, with no box; a
# click on its row opens the preview panel over the table.
at 570 165 click 1
xdotool key ctrl+a type "JPG"
at 812 165 click 1
sleep 1
wait_box 10
[ -z "$box" ] || fail "a search that finds the picture showed a box"
shot "$work/listed.png"
at 418 215 click 1
sleep 2
shot "$work/preview.png"
panel=$(differ "$work/listed.png" "$work/preview.png" 280 180 960 320)
[ "${panel:-0}" -gt 5000 ] || fail "no preview panel shows the picture ($panel pixels changed)"
# The picture itself: many colours in the middle of the panel.
colours=$(convert "$work/preview.png" -crop 80x80+1066+370 -unique-colors txt:- | wc -l)
[ "$colours" -gt 100 ] || fail "the preview panel shows no picture ($colours colours)"

# A missing name: the "nothing found" box.
at 570 165 click 1
xdotool key ctrl+a type "NOSUCHNAME"
at 812 165 click 1
wait_box 50
[ -n "$box" ] || fail "a search for a missing name showed no box"
shot "$work/nothing.png"
close_box

# Tick the picture in the search results, then Next to the path page.
at 570 165 click 1
xdotool key ctrl+a type "JPG"
at 812 165 click 1
sleep 1
at 345 216 click 1
sleep 0.5
at 1210 951 click 1
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$window")"
shot "$work/path.png"
[ "$WIDTH" = 665 ] || fail "ticking and Next did not reach the path page (${WIDTH}x${HEIGHT})"
px=$X py=$Y
# Types a target into the path field and presses Next.
target() {
  xdotool mousemove $((px + 300)) $((py + 214)) click 1
  xdotool key ctrl+a type "$1"
  xdotool mousemove $((px + 596)) $((py + 425)) click 1
}
# A target that does not exist is refused with a box; the page stays. A
# target on the scanned image's own file system cannot be made here without
# mounting the image (image files count as disks), so that refusal is left
# to the path page's unit tests.
target "$work/nowhere"
wait_box 50
[ -n "$box" ] || fail "a target that does not exist was not refused"
close_box
mkdir "$work/target"
target "$work/target"
# The copy ends with its "done" box.
wait_box 300
[ -n "$box" ] || fail "the copy did not end with a box"
shot "$work/done.png"
close_box
copied=$(find "$work/target" -type f)
[ "$(echo "$copied" | wc -l)" = 1 ] || fail "the copy made: $copied"
[[ $copied == "$work/target/数据恢复结果/"* ]] || fail "the copy is not in the result folder: $copied"
cmp "$copied" "$work/a.jpg" || fail "the copied picture differs from the original"
[ "$(sha256sum <"$work/raw.img")" = "$before" ] || fail "the scanned image changed"
echo PASS
