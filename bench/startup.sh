#!/usr/bin/env bash
# Start-up time and memory: Prismdeck beside a minimal Dear ImGui + GLFW
# window (bench/minimal_window.cpp), started alternately under one private
# X server, several times each. For every run bench/startup_probe reports
# exec -> window mapped, exec -> first frame (the first drawing into the
# window), the processor time used by then (all threads), and the resident
# memory one second after the first frame. Other load on the machine moves
# the times on the clock; the processor time moves less.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]     (defaults: build 10)
#
# Prismdeck runs three times over: with no presets, and with a preset list
# whose names need fonts beyond the window's own (CJK, Arabic, symbols), so
# that the fallback fonts are looked up and merged, both without a session
# bus (no tray; the single-instance check takes the lock file); and with no
# presets on a private session bus, where it claims the session's name and
# its tray waits for a status bar. No MIDI controller, as in the window
# tests. Needs Xvfb, and dbus-daemon for the last.
# The goal (issue 11): Prismdeck's medians at most 1.15 x the minimal
# window's time and at most 15 MB more memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
probe=$build/bench/startup_probe
minimal=$build/bench/minimal_window
prismdeck=$build/prismdeck
for program in "$probe" "$minimal" "$prismdeck"; do
    [[ -x $program ]] || { echo "missing $program: build first (cmake --build $build)" >&2; exit 1; }
done

temp=$(mktemp -d /tmp/prismdeck-startup-XXXXXX)
xvfb_pid=
bus_pid=
cleanup() {
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    rm -rf "$temp"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts connections.
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$temp/display" 2>"$temp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $temp/display ]] && break; sleep 0.1; done
[[ -s $temp/display ]] || { echo "Xvfb did not start: $(cat "$temp/xvfb.log")" >&2; exit 1; }
DISPLAY=:$(head -n1 "$temp/display")
export DISPLAY

bus=
if command -v dbus-daemon >/dev/null; then
    dbus-daemon --session --nofork --print-address=1 >"$temp/bus-address" 2>/dev/null &
    bus_pid=$!
    for _ in $(seq 100); do [[ -s $temp/bus-address ]] && break; sleep 0.1; done
    bus=$(head -n1 "$temp/bus-address")
fi

mkdir -p "$temp/results"
for case in plain scripts bus; do
    mkdir -p "$temp/$case/home" "$temp/$case/data/Prismdeck"
done
printf '%s' '[{"name":"日本語 — Ελληνικά — العربية — ✓","grid":[]},{"name":"한국어 ไทย עברית","grid":[]},{"name":"Live","grid":[]}]' \
    >"$temp/scripts/data/Prismdeck/presets.json"

# run <label> <title> <program> [environment...]: one probe, its line kept in results/<label>.
run() {
    local label=$1 title=$2 program=$3
    shift 3
    local line
    if line=$(env "$@" "$probe" "$title" "$program" 2>>"$temp/results/$label.log"); then
        echo "$line" >>"$temp/results/$label"
    else
        echo "  $label: run failed: $(tail -n1 "$temp/results/$label.log")" >&2
    fi
}

prismdeck_env() {
    echo HOME="$temp/$1/home" XDG_DATA_HOME="$temp/$1/data" DBUS_SESSION_BUS_ADDRESS="unix:path=$temp/no-bus"
}

echo "Start-up on $DISPLAY, $runs runs each, alternating ..."
for _ in $(seq "$runs"); do
    run minimal Minimal "$minimal"
    # shellcheck disable=SC2046
    run plain Prismdeck "$prismdeck" $(prismdeck_env plain)
    # shellcheck disable=SC2046
    run scripts Prismdeck "$prismdeck" $(prismdeck_env scripts)
    if [[ -n $bus ]]; then
        # shellcheck disable=SC2046
        run bus Prismdeck "$prismdeck" $(prismdeck_env bus) DBUS_SESSION_BUS_ADDRESS="$bus"
    fi
done

# summary <label>: median and range of each figure, one line.
summary() {
    python3 - "$temp/results/$1" "$1" <<'PY'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1])]
def col(name): return [float(r[name]) for r in rows]
parts = []
for name, unit, scale in (("map_ms", "ms", 1), ("frame_ms", "ms", 1), ("cpu_ms", "ms", 1), ("rss_kb", "MB", 1024), ("hwm_kb", "MB", 1024)):
    v = [x / scale for x in col(name)]
    parts.append(f"{name.split('_')[0]} {statistics.median(v):6.1f} {unit} ({min(v):.1f}-{max(v):.1f})")
print(f"{sys.argv[2]:8} n={len(rows):2}  " + "  ".join(parts))
PY
}

medians() {
    python3 - "$temp/results/$1" <<'PY'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1])]
print(*(statistics.median(float(r[name]) for r in rows) for name in ("frame_ms", "cpu_ms", "rss_kb")))
PY
}

echo
echo "medians (min-max): map = exec -> window mapped, frame = exec -> first frame,"
echo "cpu = processor time by the first frame, rss / hwm = resident / peak memory a second later"
for label in minimal plain scripts bus; do
    [[ -s $temp/results/$label ]] && summary "$label"
done
echo
read -r base_ms base_cpu base_kb < <(medians minimal)
for label in plain scripts bus; do
    [[ -s $temp/results/$label ]] || continue
    read -r ms cpu kb < <(medians "$label")
    python3 - "$label" "$ms" "$cpu" "$kb" "$base_ms" "$base_cpu" "$base_kb" <<'PY'
import sys
label = sys.argv[1]
ms, cpu, kb, base_ms, base_cpu, base_kb = map(float, sys.argv[2:])
ratio, extra = ms / base_ms, (kb - base_kb) / 1024
verdict = "met" if ratio <= 1.15 and extra <= 15 else "missed"
print(f"Prismdeck ({label}): {ratio:.2f} x the minimal window's time to its first frame "
      f"({cpu / base_cpu:.2f} x its processor time), {extra:+.1f} MB memory  [goal <= 1.15 x, <= +15 MB: {verdict}]")
PY
done
