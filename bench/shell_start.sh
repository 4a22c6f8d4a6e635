#!/usr/bin/env bash
# Time from the client's process start to the first render of its main page, on a private
# display and session bus, with the simulated mouse and a fresh home folder each run.
#
#   bench/shell_start.sh [runs] [client]     (default 5, build/release/app/kestovane_client)
#
# The client logs "window main: page rendered" (debug, kestovane_desktop) once the page has
# painted its first frames after DOMContentLoaded; the time to that line is measured from
# outside.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
client="$(realpath "${2:-build/release/app/kestovane_client}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

exec 5>"$work/dpy"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/dpy" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/dpy")"

times=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home/run" && chmod 700 "$home/run"
  log="$work/log$i"
  start=$(date +%s%N)
  HOME="$home" XDG_RUNTIME_DIR="$home/run" KESTOVANE_BLE=sim NO_COLOR=1 \
    KESTOVANE_LOG=kestovane_desktop=debug dbus-run-session -- "$client" 2>"$log" &
  pid=$!
  end=""
  for _ in $(seq 600); do
    if grep -q "window main: page rendered" "$log" 2>/dev/null; then end=$(date +%s%N); break; fi
    sleep 0.01
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$end" ]; then echo "run $i: no render seen" >&2; cat "$log" >&2; exit 1; fi
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "process start to first render of the main page: median ${sorted[$(( ${#sorted[@]} / 2 ))]} ms over $runs runs (includes a private session bus start)"
