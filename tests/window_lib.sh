# Shared pieces of the window tests: a scratch work dir, the installed
# program, an Xvfb display with openbox, screenshots and waits. Sourced by
# the test scripts after they set "build"; exit 77 = skipped.
# Under the sanitizers, system libraries' own leaks do not fail the program.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan_system.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; [ -n "${work:-}" ] && cat "$work"/*.log 2>/dev/null; exit 1; }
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

# Starts Xvfb on a free display with openbox and exports DISPLAY.
start_display() {
  local display= n
  for n in $(seq 91 160); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
  done
  [ -n "$display" ] || skip "no free X display number"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  xdotool getdisplaygeometry >/dev/null 2>&1 || skip "Xvfb does not start here: $(tail -1 "$work/xvfb.log")"
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 1
}

# A fresh home and runtime folder for the program.
private_session() {
  mkdir -m 700 "$work/run" "$work/home"
  export XDG_RUNTIME_DIR=$work/run HOME=$work/home
  unset XDG_CONFIG_HOME QT_QPA_PLATFORM
}

# Starts the program with its output in $work/$1.log and waits for its
# window: sets "first" (its pid), "window", and wx, wy (its corner).
start_wizard() {
  "$program" >"$work/$1.log" 2>&1 &
  first=$!
  pids+=($first)
  window=
  for _ in $(seq 200); do window=$(xdotool search --onlyvisible --pid "$first" 2>/dev/null | head -1); [ -n "$window" ] && break; sleep 0.1; done
  [ -n "$window" ] || fail "no wizard window ($(kill -0 $first 2>&1 && echo running || echo ended); windows: $(xdotool search --name "" getwindowname %@ 2>&1 | tr "\n" ,))"
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wx=$X wy=$Y
}

shot() { import -window root "$1" 2>/dev/null || fail "import failed"; }
# Colour of one screen pixel, as ImageMagick writes it.
pixel() { import -window root -crop "1x1+$1+$2" txt:- 2>/dev/null | tail -1 | awk '{print $3}'; }
# Pixels that differ between two shots inside a rectangle w x h + x + y.
differ() {
  compare -metric AE -extract "$3x$4+$5+$6" "$1" "$2" null: 2>&1 | awk '{print int($1)}'
}
# Waits up to $1 tenths of a second for the wizard to be $2 pixels wide.
wait_width() {
  for _ in $(seq "$1"); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$WIDTH" = "$2" ] && return
    sleep 0.1
  done
}
# Waits up to $1 tenths of a second for the program to end; sets "rc".
wait_end() {
  for _ in $(seq "$1"); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$first" 2>/dev/null && return 1
  wait "$first"
  rc=$?
}
