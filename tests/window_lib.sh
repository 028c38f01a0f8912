# Shared pieces of the window tests: a scratch work dir, the installed
# program, an Xvfb display with openbox, screenshots, bounded waits on what
# the screen shows, and the clipboard to read what a field or box holds.
# Sourced by the test scripts after they set "build"; exit 77 = skipped.
# Under the sanitizers, system libraries' own leaks do not fail the program.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan_system.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The program draws no OpenGL: without Qt's GLX integration no GL driver is
# loaded, whose allocations the leak check cannot name once it is unloaded.
export QT_XCB_GL_INTEGRATION=none
skip() { echo "SKIP: $*"; exit 77; }
# With RV_WINDOW_SHOTS set to a folder, a failure leaves its screenshots there.
fail() {
  echo "FAIL: $*"
  [ -n "${work:-}" ] && cat "$work"/*.log 2>/dev/null
  [ -n "${RV_WINDOW_SHOTS:-}" ] && [ -n "${work:-}" ] && mkdir -p "$RV_WINDOW_SHOTS" && cp "$work"/*.png "$RV_WINDOW_SHOTS"/ 2>/dev/null
  exit 1
}
# Runs "$2..." every tenth of a second, up to $1 times, until it succeeds.
poll() {
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
# xdotool, bounded: a wait for a window that never comes ends.
xdo() { timeout 15 xdotool "$@" 2>/dev/null; }
# Skips unless every named tool is on PATH.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool missing (scripts/setup installs it)"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/rvwin.XXXXXX")
pids=()
cleanup() {
  # A program left stopped by a throttle gets the signal only once continued.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Installs only the program, into a folder of the test: sets "program".
install_program() {
  cmake -DCMAKE_INSTALL_PREFIX="$work/inst" -P "$build/app/cmake_install.cmake" >/dev/null ||
    fail "cannot install the program"
  program=$work/inst/bin/datarecovery
  [ -x "$program" ] || fail "no installed program at $program"
}

# Starts Xvfb on a display it picks itself (free, even with other tests
# starting theirs) with openbox, and exports DISPLAY. No reset when the
# last client leaves: a client connecting during a reset is refused.
start_display() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  poll 300 test -s "$work/display" || skip "Xvfb does not start here: $(tail -1 "$work/xvfb.log")"
  export DISPLAY=:$(head -1 "$work/display")
  poll 100 xdotool getdisplaygeometry >/dev/null 2>&1 || skip "Xvfb does not answer: $(tail -1 "$work/xvfb.log")"
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  # openbox is up once it publishes the desktops.
  poll 300 xdotool get_num_desktops >/dev/null 2>&1 || skip "openbox does not start here: $(tail -1 "$work/openbox.log")"
}

# A fresh home and runtime folder for the program.
private_session() {
  mkdir -m 700 "$work/run" "$work/home"
  export XDG_RUNTIME_DIR=$work/run HOME=$work/home
  unset XDG_CONFIG_HOME QT_QPA_PLATFORM
}

# Starts the program with its output in $work/$1.log and waits for its
# window to show and take the focus: sets "first" (its pid), "window", and
# wx, wy (its corner).
start_wizard() {
  "$program" >"$work/$1.log" 2>&1 &
  first=$!
  pids+=($first)
  window=$(xdo search --sync --onlyvisible --pid "$first" | head -1)
  [ -n "$window" ] || fail "no wizard window ($(kill -0 $first 2>&1 && echo running || echo ended); windows: $(xdotool search --name "" getwindowname %@ 2>&1 | tr "\n" ,))"
  xdo windowactivate --sync "$window" || fail "the wizard window does not take the focus"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wx=$X wy=$Y
  poll 100 drawn $((wx + 300)) $((wy + 2)) || fail "the wizard window is not drawn"
}

shot() { import -window root "$1" 2>/dev/null || fail "import failed"; }
# Colour of one screen pixel, as ImageMagick writes it.
pixel() { import -window root -crop "1x1+$1+$2" txt:- 2>/dev/null | tail -1 | awk '{print $3}'; }
black() { [[ $1 =~ ^#0+$ ]]; }
# The screen pixel $1, $2 is drawn (the root window is black).
drawn() { ! black "$(pixel "$1" "$2")"; }
# Pixels that differ between two shots inside a rectangle w x h + x + y.
differ() {
  compare -metric AE -extract "$3x$4+$5+$6" "$1" "$2" null: 2>&1 | awk '{print int($1)}'
}
# Waits up to $1 tenths of a second for the wizard to be $2 pixels wide;
# sets X, Y, WIDTH, HEIGHT.
width_is() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$WIDTH" = "$1" ]
}
wait_width() { poll "$1" width_is "$2"; }
# Waits up to $1 tenths of a second for the program to end; sets "rc".
ended() { ! kill -0 "$first" 2>/dev/null; }
wait_end() {
  poll "$1" ended || return 1
  wait "$first"
  rc=$?
}

# The clipboard. A mark put on it first tells whether the program copied.
mark=rv-window-test-mark
clip() { timeout 5 xclip -selection clipboard -o 2>/dev/null; }
clip_is() { [ "$(clip)" = "$1" ]; }
clip_changed() { local text; text=$(clip) && [ "$text" != "$mark" ]; }
clip_mark() {
  printf %s "$mark" | xclip -selection clipboard -i >/dev/null 2>&1
  poll 30 clip_is "$mark" || fail "cannot set the clipboard"
}
# Presses $1 (keys ending in a copy) in the focused window and prints what
# the program put on the clipboard; fails when it copied nothing.
copy_with() {
  clip_mark
  xdotool key "$@"
  poll 30 clip_changed && clip
}

# The program's visible windows other than the wizard: its boxes.
boxes() { xdotool search --onlyvisible --pid "$first" 2>/dev/null | grep -vx "$window"; }
box_open() { box=$(boxes | head -1); [ -n "$box" ]; }
box_gone() { ! boxes | grep -qx "$box"; }
# Waits up to $1 tenths of a second for a box; sets "box".
wait_box() { box=; poll "$1" box_open; }
# The box's own title, without the " — RVDataRecovery" that Qt adds for the
# program (a message box's text cannot be read from outside).
box_title() {
  local app=RVDataRecovery title
  title=$(xdotool getwindowname "$box" 2>/dev/null)
  title=${title%" — $app"}
  [ "$title" = "$app" ] && title=
  printf %s "$title"
}
# Presses Return in the box until it has gone.
close_box() {
  for _ in 1 2 3 4 5; do
    xdo windowactivate --sync "$box"
    xdotool key Return
    poll 30 box_gone && return 0
  done
  fail "a box does not close"
}
# Waits up to $1 tenths of a second for a box titled $2, and closes it; $3
# says what failed.
expect_box() {
  wait_box "$1" || fail "$3: no box"
  local title
  title=$(box_title)
  [ "$title" = "$2" ] || fail "$3: the box is titled \"$title\", not \"$2\""
  close_box
}

# ---- Driving the wizard: clicks, fields, pages (ox, oy: the page's corner).

# The tick box of the full-screen result page's first table row.
tick_region=(14 14 338 209)
changed() { [ "$(differ "$1" "$2" "${@:3}")" -gt "${limit:-0}" ]; }
# Shot $1 differs from a new shot $2 in region ${@:3}.
shows_change() { shot "$2" && changed "$@"; }
# Two shots a tenth of a second apart, the last in $1, agree in region ${@:2}.
settled() {
  shot "$work/before.png" && sleep 0.1 && shot "$1" && ! limit=0 changed "$work/before.png" "$1" "${@:2}"
}

# Clicks a point of the page whose corner is ox, oy, with the wizard active.
at() {
  xdo windowactivate --sync "$window"
  xdotool mousemove $((ox + $1)) $((oy + $2))
  sleep 0.1
  xdotool click 1
}
# Types $3 into the field at $1, $2 and checks that it holds just that (keys
# the program missed are typed again).
enter() {
  local held=
  for _ in 1 2 3 4 5; do
    at "$1" "$2"
    xdotool key ctrl+a
    xdotool type --delay 20 "$3"
    held=$(copy_with ctrl+a ctrl+c) && [ "$held" = "$3" ] && return 0
  done
  fail "the field at $1,$2 does not take \"$3\" (it holds \"$held\")"
}
# Clicks $1, $2 until shot $3 changes in region ${@:4} (up to 5 s a click).
click_until_change() {
  for _ in 1 2 3; do
    at "$1" "$2"
    poll 50 shows_change "$3" "$work/now.png" "${@:4}" && return 0
  done
  return 1
}

# The device page's status line, left of Back and Next, names the disk
# being read; it is blank once every disk is listed (its rows in the table).
status_line=(400 20 20 416)
listed() {
  [ "$(import -window root -crop "${status_line[0]}x${status_line[1]}+$((ox + status_line[2]))+$((oy + status_line[3]))" -format %k info: 2>/dev/null)" = 1 ]
}
# Waits, once the device page is shown, for its listing to end; $1 begins
# the message of a failure.
wait_devices() {
  poll 600 listed || fail "$1: the device page did not finish listing the disks"
}

# Starts the wizard (log $1) and clicks the mode button at column $2 row $3:
# the device page opens. Sets ox, oy and "area", the page's heading (above
# the buttons and their hover frames).
open_mode() {
  start_wizard "$1"
  ox=$wx oy=$wy
  area=(500 30 $((wx + 40)) $((wy + 130)))
  shot "$work/modes.png"
  click_until_change $((134 + $2 * 199)) $((229 + $3 * 149)) "$work/modes.png" "${area[@]}" ||
    fail "the $1 mode button did not open the device page"
}
# Starts the wizard on the images $1 (log $2), picks the mode button at
# column $3 row $4, makes row $5 of the device table (0, the first, when not
# given) the choice and waits for the full-screen result page.
scan() {
  export RV_DISKS=$1
  open_mode "$2" "$3" "$4"
  wait_devices "$2"
  shot "$work/devices.png"
  [ "${5:-0}" = 0 ] || pick_device_row "$5" "$2"
  click_until_change 595 425 "$work/devices.png" "${area[@]}" || fail "Next on the $2 device page did not start the scan"
  wait_width 900 1280 || fail "the $2 scan did not reach the result page (${WIDTH}x${HEIGHT})"
  ox=$X oy=$Y
}
# The device table's rows start below its header; each row is as high as
# the table's default section.
device_row_y=(193 31)
# Makes row $1 of the device table current: a click on the first row, then
# Down; the highlight must have moved to that row.
pick_device_row() {
  local first=$((device_row_y[0])) step=$((device_row_y[1]))
  shot "$work/rows.png"
  at 300 "$first"
  for _ in $(seq "$1"); do xdotool key Down; done
  limit=200 poll 30 shows_change "$work/rows.png" "$work/picked.png" 500 $((step - 6)) \
    $((ox + 50)) $((oy + first + $1 * step - step / 2 + 3)) ||
    fail "row $1 of the $2 device table was not chosen"
}
# Searches the name $1; with $2 = box, the search must show a box, else it
# must not (a box would take the copy that follows).
search() {
  enter 570 165 "$1"
  at 812 165
  [ "${2:-}" = box ] && return
  # The program handles the click before it copies the field again.
  at 570 165
  local held
  held=$(copy_with ctrl+a ctrl+c) || fail "the search for $1 left no field to copy from"
  [ "$held" = "$1" ] || fail "the search for $1 showed a box: $held"
}

# Closes the wizard's page with alt+F4 (openbox's close) until a box opens
# or the wizard is $1 pixels wide.
close_page() {
  for _ in 1 2 3; do
    xdo windowactivate --sync "$window"
    xdotool key alt+F4
    poll 30 box_open && return 0
    [ -n "${1:-}" ] && wait_width 30 "$1" && return 0
  done
  return 1
}
# The tick box of the full-screen result page's top item "扫描到的文件",
# which ticks everything below it (14 x 14 around its centre).
root_tick=(51 194)
tick_box=(14 14 44 187)
# Ticks the top item; $1 begins the message of a failure.
tick_everything() {
  region=("${tick_box[0]}" "${tick_box[1]}" $((ox + tick_box[2])) $((oy + tick_box[3])))
  # The unticked box is shot with the pointer on it, so that a hover look is
  # not taken for the tick.
  xdotool mousemove $((ox + root_tick[0])) $((oy + root_tick[1]))
  poll 30 settled "$work/unticked.png" "${region[@]}"
  limit=10 click_until_change "${root_tick[@]}" "$work/unticked.png" "${region[@]}" ||
    fail "${1:-}the top item of the result tree could not be ticked"
}
# Closes the result page of an undelete: the box that offers deep recovery
# opens (417x283); declined, the mode page is back.
decline_deep_recovery() {
  close_page || fail "closing the result page after undelete offered no deep recovery"
  eval "$(xdotool getwindowgeometry --shell "$box")"
  [ "$WIDTH" = 417 ] && [ "$HEIGHT" = 283 ] || fail "the deep recovery offer is ${WIDTH}x${HEIGHT}, not 417x283"
  shot "$work/offer.png"
  # Its close button, at the title bar's right end.
  local bx=$X by=$Y
  for _ in 1 2 3; do
    xdo windowactivate --sync "$box"
    xdotool mousemove $((bx + 391)) $((by + 15)) click 1
    poll 30 box_gone && break
  done
  wait_width 100 665 || fail "declining deep recovery did not return to the modes (${WIDTH}x${HEIGHT})"
}
# The same, and closed on the mode page: the program ends with 0.
close_after_undelete() {
  decline_deep_recovery
  end_wizard
}
# Closes the mode page with its title bar's close button.
end_wizard() {
  for _ in 1 2 3; do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdo windowactivate --sync "$window"
    xdotool mousemove $((X + 636)) $((Y + 8)) click 1
    wait_end 30 && break
  done
  ended || fail "closing on the mode page did not end the program"
  [ "$rc" = 0 ] || fail "the program ended with $rc"
}


# Builds $work/hold.so, the library a test preloads into the program to
# hold or fail the reads of an image (tests/support/hold_reads_preload.c).
build_hold_library() {
  need_tools cc
  cc -shared -fPIC -o "$work/hold.so" "$here/support/hold_reads_preload.c" -ldl ||
    fail "the read-holding library does not build"
}

# Starts the wizard (log $1) on one FAT16 image whose reads hang while the
# file $work/gate exists (tests/support/hold_reads_preload.c, preloaded into
# the program only) and opens the undelete mode: the device page reads the
# image and $work/gate.held tells that a read hangs. Sets ox, oy and "area"
# as open_mode does, and leaves the mode page's shot in $work/modes.png.
held_disk_wizard() {
  need_tools mkfs.vfat
  build_hold_library
  mkfs.vfat -F 16 -C "$work/held.img" 16384 >/dev/null || fail "mkfs.vfat failed"
  touch "$work/gate"
  private_session
  export RV_DISKS=$work/held.img RV_HOLD_NAME=/held.img RV_HOLD_GATE=$work/gate
  LD_PRELOAD=$work/hold.so start_wizard "$1"
  ox=$wx oy=$wy
  area=(500 30 $((wx + 40)) $((wy + 130)))
  shot "$work/modes.png"
  click_until_change 134 229 "$work/modes.png" "${area[@]}" || fail "the undelete button did not open the device page"
  poll 600 test -e "$work/gate.held" || fail "no read of the image was held"
  # The status line says that a disk is being read.
  ! listed || fail "the device page does not say that it reads a disk"
}
