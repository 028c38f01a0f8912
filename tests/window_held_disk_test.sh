#!/usr/bin/env bash
# The device page in a real window while the reads of the listed image hang
# (a preloaded library holds them until the test lets them go): the page is
# shown at once and says that it reads, Back answers and another mode opens
# the page again without a thread or descriptor more; once the reads go on,
# the rows come and Next scans.
# Usage: window_held_disk_test.sh <build dir>. Exit 77 = skipped.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_lib.sh"
need_tools Xvfb openbox xdotool import compare
install_program
start_display
held_disk_wizard held
# The program's threads and descriptors while the read hangs.
held_counts() { echo "$(ls /proc/$first/task | wc -l) threads, $(ls /proc/$first/fd | wc -l) descriptors"; }
counts=$(held_counts)

shot "$work/held.png"
click_until_change 492 425 "$work/held.png" "${area[@]}" || fail "Back did not answer while the disk was read"
shot "$work/modes.png"
click_until_change 531 377 "$work/modes.png" "${area[@]}" || fail "deep recovery did not open the device page while a read hung"
! listed || fail "the second visit does not say that it reads a disk"
# It waits for the first visit's listing instead of opening the disk beside it.
[ "$(held_counts)" = "$counts" ] || fail "the second visit added to the $counts: $(held_counts)"

rm "$work/gate"
wait_devices "the disk let go"
rows_shown() { shows_change "$work/held.png" "$work/rows.png" 600 60 $((wx + 20)) $((wy + 160)); }
poll 50 rows_shown || fail "the rows of the disk did not come"
click_until_change 595 425 "$work/rows.png" "${area[@]}" || fail "Next on the device page did not start the scan"
wait_width 900 1280 || fail "the scan did not reach the result page (${WIDTH}x${HEIGHT})"

# After deep recovery, closing returns to the modes; closing there ends.
close_page 665 || fail "closing the result page did not return to the modes"
end_wizard
