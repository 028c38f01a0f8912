# Shared pieces of the window tests: a scratch work dir, the installed
# program, an Xvfb display with openbox, screenshots, bounded waits on what
# the screen shows, and the clipboard to read what a field or box holds.
# Sourced by the test scripts after they set "build"; exit 77 = skipped.
# Under the sanitizers, system libraries' own leaks do not fail the program.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan_system.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; [ -n "${work:-}" ] && cat "$work"/*.log 2>/dev/null; exit 1; }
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
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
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
