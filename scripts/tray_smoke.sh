#!/usr/bin/env bash
# The tray icon on a real X server: run under xvfb-run, e.g.
#   xvfb-run -a -s "-screen 0 1280x800x24" scripts/tray_smoke.sh
#
# Starts the smoke program (the real status item, no D-Bus session, so Qt uses an XEmbed icon),
# then trayer at the top right, which docks the icon. Then, with xdotool:
#   click 1  the popover opens below the icon, inside the screen     -> build/ui-shots/tray-popover.png
#   click 1  the popover closes and does not open again
#   click 3  the context menu opens                                  -> build/ui-shots/tray-menu.png
#   Escape   the menu closes and its close action runs
# and ends the program with SIGTERM (its graceful path, exit code 0). Exits 0 only when every
# state was seen; each wait has a deadline and a watchdog ends the whole run after 60 s.
#
# SV_BUILD_DIR picks the build (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SV_BUILD_DIR:-build/default}
smoke=$build/tests/macos/Sources/App/status_item_xvfb_smoke
shots=build/ui-shots

fail() {
  echo "tray_smoke: $*" >&2
  if [ -n "${work:-}" ] && [ -f "$work/smoke.err" ]; then
    echo "tray_smoke: the program said:" >&2
    tail -n 40 "$log" "$work/smoke.err" | sed 's/^/  /' >&2
  fi
  exit 1
}
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run it under xvfb-run"
for tool in trayer xdotool import; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[ -x "$smoke" ] || fail "$smoke is missing: cmake --build --preset default --target status_item_xvfb_smoke"
mkdir -p "$shots"

work=$(mktemp -d)
log=$work/smoke.log
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
( sleep 60; echo "tray_smoke: timed out after 60 s" >&2; kill -TERM $$ ) &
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
  sed 's/^/  /' "$log" "$work/smoke.err" >&2
  return 1
}
count() { grep -c -E "$1" "$log" || true; }

# The icon is shown before the tray host exists, as on a desktop whose panel starts late.
env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb "$smoke" >"$log" 2>"$work/smoke.err" &
app=$!
pids+=($app)
wait_for '^started 1$' 5 >/dev/null || exit 1
trayer --edge top --align right >/dev/null 2>&1 &
pids+=($!)

line=$(wait_for '^screen ' 1) || exit 1
read -r _ sx sy sw sh <<<"$line"
wait_for '^icon ' 5 >/dev/null || exit 1
# Docking moves the icon from where Qt first put it: take the last place once it has held still.
sleep 0.5
line=$(grep -E '^icon ' "$log" | tail -n 1)
read -r _ ix iy iw ih <<<"$line"
echo "icon: ${iw}x${ih} at ${ix},${iy}"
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

kill -TERM "$app"
status=0
wait "$app" || status=$?
((status == 0)) || fail "the program ended with $status after SIGTERM"
echo "tray_smoke: ok ($shots/tray-popover.png, $shots/tray-menu.png)"
