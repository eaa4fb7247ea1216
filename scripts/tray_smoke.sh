#!/usr/bin/env bash
# The tray icon on a real X server: run under xvfb-run, e.g.
#   xvfb-run -a -s "-screen 0 1280x800x24" scripts/tray_smoke.sh
#
# Drives the smoke program (the real status item started through the real setup coordinator, no
# D-Bus session, so Qt uses an XEmbed icon) with trayer at the top right, in three runs:
#
#  1. A launch after completed setup, the icon shown before the tray host exists (a panel that
#     starts late); trayer then docks it on a DARK panel. Then, with xdotool:
#       the icon stands out from the panel (contrast at least 3:1)   -> build/ui-shots/tray-icon-dark.png
#       click 1  the popover opens below the icon, inside the screen -> build/ui-shots/tray-popover.png
#       click 1  the popover closes and does not open again
#       click 3  the context menu opens                              -> build/ui-shots/tray-menu.png
#       Escape   the menu closes and its close action runs
#       click 1, then click 3: the popover closes and the menu opens  -> build/ui-shots/tray-menu-over-popover.png
#       click 1, then the Menu key (then Shift+F10): the popover closes and the menu opens, once
#       a second launch (same private runtime folder) exits 0 within a second, and the running
#       copy shows its popover                                      -> build/ui-shots/tray-hand-over.png
#     and SIGTERM ends it (its graceful path, exit code 0).
#  2. First-run setup on a LIGHT panel that already runs: setup's "Open Marlo Live" opens the
#     popover under the icon (not at a corner), and setup completes; the icon stands out from the
#     light panel too                                              -> build/ui-shots/tray-icon-light.png
#  3. No tray host at all: the program quits by itself (exit code 0) after the tray-host wait
#     (10 s), reports the failed status item and says on standard error that a tray is needed.
#  4. First-run setup's "Open Marlo Live" before any tray host runs: it fails and the setup window
#     comes back (saying that a system tray is needed); once a tray host runs, "Try Again" opens
#     the popover and setup completes.
#
# Exits 0 only when every state was seen; each wait has a deadline and a watchdog ends the whole
# run after 90 s (scripts/test.sh gives it 120).
#
# SV_BUILD_DIR picks the build (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SV_BUILD_DIR:-build/default}
smoke=$build/tests/macos/Sources/App/status_item_xvfb_smoke
shots=build/ui-shots
dark=0x202020
light=0xf0f0f0
tray_host_wait=10  # the application's bound, in seconds

fail() {
  echo "tray_smoke: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "tray_smoke: the program said:" >&2
    tail -n 40 "$log" "$err" | sed 's/^/  /' >&2
  fi
  exit 1
}
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run it under xvfb-run"
for tool in trayer xdotool import convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[ -x "$smoke" ] || fail "$smoke is missing: cmake --build --preset default --target status_item_xvfb_smoke"
mkdir -p "$shots"

work=$(mktemp -d)
# A private runtime folder: the one running copy is counted there.
runtime=$work/runtime
mkdir -m 700 "$runtime"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The watchdog's sleep ends with it, so nothing holds the output open once the run is over.
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep 90 &
  sleeper=$!
  wait "$sleeper"
  echo "tray_smoke: timed out after 90 s" >&2
  kill -TERM $$
) &
pids+=($!)

# Waits up to $2 seconds for a line of the program's output matching the regex $1, and prints it.
wait_for() {
  local deadline=$((SECONDS + $2)) line
  while ((SECONDS <= deadline)); do
    line=$(grep -E -m 1 "$1" "$log" || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "tray_smoke: no '$1' within $2 s; the program said:" >&2
  sed 's/^/  /' "$log" "$err" >&2
  return 1
}
count() { grep -c -E "$1" "$log" || true; }
# Waits up to $3 seconds for at least $2 lines matching the regex $1.
wait_for_count() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS <= deadline)); do
    (($(count "$1") >= $2)) && return 0
    sleep 0.1
  done
  echo "tray_smoke: fewer than $2 '$1' within $3 s; the program said:" >&2
  sed 's/^/  /' "$log" "$err" >&2
  return 1
}

# start_program RUN [ARGS...]: the smoke program, its output in $log and $err, its pid in $app.
start_program() {
  log=$work/$1.log
  err=$work/$1.err
  shift
  env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" "$smoke" "$@" >"$log" 2>"$err" &
  app=$!
  pids+=($app)
}
# start_tray COLOUR: trayer at the top right on an opaque panel of that colour; its pid in $tray.
start_tray() {
  trayer --edge top --align right --transparent true --alpha 0 --tint "$1" >/dev/null 2>&1 &
  tray=$!
  pids+=($tray)
}
stop_tray() {
  kill "$tray" 2>/dev/null || true
  wait "$tray" 2>/dev/null || true
}
# The docked icon's last place, once it has held still: sets ix iy iw ih.
icon_place() {
  wait_for '^icon ' 5 >/dev/null || exit 1
  sleep 0.5
  read -r _ ix iy iw ih <<<"$(grep -E '^icon ' "$log" | tail -n 1)"
}
# icon_contrast NAME: the contrast ratio of the icon against the panel, from a screenshot of the
# icon's place: the panel is the place's top-left pixel (the glyph never reaches the corner), the
# icon the pixel that differs most from it, both as WCAG relative luminance.
icon_contrast() {
  local png=$shots/tray-icon-$1.png
  import -window root -crop "${iw}x${ih}+${ix}+${iy}" +repage "$png"
  convert "$png" -depth 8 txt:- |
    sed -n 's/^\([0-9]*\),\([0-9]*\): *(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3 \4 \5/p' |
    awk 'function lin(c) { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ^ 2.4 }
         { l = 0.2126 * lin($3) + 0.7152 * lin($4) + 0.0722 * lin($5) }
         $1 == 0 && $2 == 0 { panel = l }
         { lum[NR] = l }
         END { best = 1
               for (i in lum) { hi = lum[i] > panel ? lum[i] : panel; lo = lum[i] > panel ? panel : lum[i]
                                r = (hi + 0.05) / (lo + 0.05); if (r > best) best = r }
               printf "%.2f\n", best }'
}
check_contrast() {
  local ratio
  ratio=$(icon_contrast "$1")
  echo "icon on the $1 panel: contrast $ratio:1"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 3) }' || fail "the icon's contrast on the $1 panel is $ratio:1, below 3:1"
}

# --- 1. A completed launch; the panel (dark) starts after the icon is shown.
start_program completed
wait_for '^started 1$' 5 >/dev/null || exit 1
start_tray "$dark"
line=$(wait_for '^screen ' 1) || exit 1
read -r _ sx sy sw sh <<<"$line"
icon_place
echo "icon: ${iw}x${ih} at ${ix},${iy}"
check_contrast dark
cx=$((ix + iw / 2)); cy=$((iy + ih / 2))

xdotool mousemove "$cx" "$cy" click 1
line=$(wait_for '^popover shown ' 5) || exit 1
read -r _ _ px py pw ph <<<"$line"
echo "popover: ${pw}x${ph} at ${px},${py}"
((py >= iy + ih)) || fail "the popover's top ($py) is above the icon's bottom ($((iy + ih)))"
((px >= sx && py >= sy && px + pw <= sx + sw && py + ph <= sy + sh)) || fail "the popover leaves the screen ${sw}x${sh}"
sleep 0.3  # let it paint
import -window root "$shots/tray-popover.png"

xdotool click 1
wait_for '^popover closed$' 5 >/dev/null || exit 1
sleep 0.7
(($(count '^popover shown ') == 1)) || fail "the click that closed the popover opened it again"

xdotool click 3
line=$(wait_for '^menu shown ' 5) || exit 1
read -r _ _ mx my mw mh <<<"$line"
echo "menu: ${mw}x${mh} at ${mx},${my}"
sleep 0.3
import -window root "$shots/tray-menu.png"

xdotool key Escape
wait_for '^menu hidden$' 5 >/dev/null || exit 1
wait_for '^menu close action$' 5 >/dev/null || exit 1
(($(count '^popover shown ') == 1)) || fail "the context click opened the popover"

# The right click opens the menu whatever the popover's state: with the popover open it closes
# the popover and shows the menu.
xdotool click 1
wait_for_count '^popover shown ' 2 5 || exit 1
sleep 0.3
xdotool click 3
wait_for_count '^popover closed$' 2 5 || exit 1
wait_for_count '^menu shown ' 2 5 || fail "the right click with the popover open showed no menu"
sleep 0.3
import -window root "$shots/tray-menu-over-popover.png"
xdotool key Escape
wait_for_count '^menu hidden$' 2 5 || exit 1
(($(count '^popover shown ') == 2)) || fail "the right click opened the popover again"

# The icon takes no keyboard focus: in the popover, the Menu key and then Shift+F10 close it and
# open the menu, once each.
for keys in Menu shift+F10; do
  shown=$(($(count '^popover shown ') + 1))
  menus=$(($(count '^menu shown ') + 1))
  xdotool click 1
  wait_for_count '^popover shown ' "$shown" 5 || exit 1
  sleep 0.3
  xdotool key "$keys"
  wait_for_count '^popover closed$' "$shown" 5 || exit 1
  wait_for_count '^menu shown ' "$menus" 5 || fail "$keys in the popover showed no menu"
  xdotool key Escape
  wait_for_count '^menu hidden$' "$menus" 5 || exit 1
  (($(count '^menu shown ') == menus)) || fail "$keys in the popover showed the menu more than once"
done

# A second launch hands over to this copy: it ends with 0 within a second, and this copy shows
# its popover.
began=$(date +%s%N)
status=0
env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" "$smoke" >"$work/second.log" 2>&1 || status=$?
took=$((($(date +%s%N) - began) / 1000000))
echo "second launch: ended after ${took} ms with status $status: $(head -n 1 "$work/second.log")"
((status == 0)) || fail "the second launch ended with $status"
((took < 1000)) || fail "the second launch took ${took} ms"
grep -q -x 'handed over' "$work/second.log" || fail "the second launch did not hand over: $(cat "$work/second.log")"
wait_for '^hand-over$' 5 >/dev/null || exit 1
wait_for_count '^popover shown ' 5 5 || fail "the running copy did not show its popover after the hand-over"
sleep 0.3
import -window root "$shots/tray-hand-over.png"

kill -TERM "$app"
status=0
wait "$app" || status=$?
((status == 0)) || fail "the program ended with $status after SIGTERM"
stop_tray

# --- 2. First-run setup's "Open Marlo Live" with a (light) panel already running.
start_tray "$light"
start_program setup --setup
wait_for '^setup shown$' 5 >/dev/null || exit 1
wait_for '^open marlo live$' 5 >/dev/null || exit 1
line=$(wait_for '^popover shown ' 5) || exit 1
read -r _ _ px py pw ph <<<"$line"
wait_for '^setup completed$' 5 >/dev/null || exit 1
icon_place
echo "setup: icon ${iw}x${ih} at ${ix},${iy}, popover ${pw}x${ph} at ${px},${py}"
check_contrast light  # the popover hangs below the icon and leaves it clear
((py >= iy + ih)) || fail "setup's popover top ($py) is above the icon's bottom ($((iy + ih)))"
# Centred under the icon unless the screen's edge pushed it: either way the icon's centre lies
# over the popover.
((px <= ix + iw / 2 && ix + iw / 2 <= px + pw)) || fail "setup's popover (x $px..$((px + pw))) is not under the icon (x $ix..$((ix + iw)))"
sleep 0.3
import -window root "$shots/tray-setup-popover.png"
kill -TERM "$app"
status=0
wait "$app" || status=$?
((status == 0)) || fail "the program ended with $status after SIGTERM"
stop_tray

# --- 3. No tray host: the program gives up by itself after the wait and says why.
start_program no-tray
wait_for '^started 1$' 5 >/dev/null || exit 1
began=$SECONDS
status=0
wait "$app" || status=$?
took=$((SECONDS - began))
echo "no tray host: ended after ${took} s with status $status"
((status == 0)) || fail "without a tray host the program ended with $status, not through its graceful path"
((took >= tray_host_wait - 1 && took <= tray_host_wait + 3)) || fail "without a tray host the program ended after $took s, not after the ${tray_host_wait} s wait"
grep -q -E '^telemetry Marlo Live could not create its menu bar item$' "$log" || fail "no telemetry event for the status item that could not be shown"
grep -q -E '^quit$' "$log" || fail "the program did not quit through the application"
(($(grep -c 'needs a system tray' "$err") == 1)) || fail "standard error does not say once that a system tray is needed"

# --- 4. Setup's "Open Marlo Live" before any tray host, then "Try Again" once one runs.
start_program late-tray --setup-before-tray
wait_for '^setup failed$' 5 >/dev/null || exit 1
wait_for_count '^setup shown$' 2 2 || exit 1  # the window came back
grep -q -E '^setup completed$' "$log" && fail "setup completed without a tray host"
start_tray "$light"
wait_for '^setup completed$' 10 >/dev/null || exit 1
wait_for '^popover shown ' 5 >/dev/null || exit 1
echo "setup before a tray host: failed, then opened once a tray ran"
kill -TERM "$app"
status=0
wait "$app" || status=$?
((status == 0)) || fail "the program ended with $status after SIGTERM"
stop_tray

echo "tray_smoke: ok ($shots/tray-popover.png, $shots/tray-menu.png, $shots/tray-setup-popover.png, $shots/tray-icon-dark.png, $shots/tray-icon-light.png)"
