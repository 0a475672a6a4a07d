#!/usr/bin/env bash
# Start-up of the sign-in screen next to a minimal Qt window: medians over N runs each of the
# first frame (wall and CPU time), the first paint of the sign-in form and the RSS after 5 s
# idle, with their ratios. Runs alternate between the two so that a change in machine load
# hits both alike. Run from the repository root after a build:
#   bench/startup.sh [build/bench] [runs]
set -euo pipefail
build=${1:-build/bench}
runs=${2:-7}
probe=$build/bin/startup_probe
[[ -x $probe ]] || { echo "startup.sh: build $probe first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local mode=$1
  # A fresh device every run, as on first start.
  rm -rf "$work/home" && mkdir -p "$work/home"
  HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ZHIXIU_SERVICE_ORIGIN=http://127.0.0.1:9 \
    scripts/with-keyring bash -c 'ZHIXIU_BENCH_T0=$(date +%s%N) "$0" "$1"; exit $?' "$probe" "$mode" \
    >>"$work/$mode.jsonl"
}

for _ in $(seq "$runs"); do
  measure minimal
  measure app
done

python3 - "$work/minimal.jsonl" "$work/app.jsonl" <<'PY'
import json, statistics, sys

def medians(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    return {key: statistics.median(row[key] for row in rows) for key in rows[0] if key != "mode"}

minimal, app = medians(sys.argv[1]), medians(sys.argv[2])
lines = [
    ("first frame (ms)", "first_frame_ms", "first_frame_ms"),
    ("first frame CPU (ms)", "first_frame_cpu_ms", "first_frame_cpu_ms"),
    ("sign-in form painted (ms)", "form_ms", "first_frame_ms"),
    ("RSS after 5 s (KiB)", "rss_kib", "rss_kib"),
]
print(f"{'':28}{'minimal':>10}{'app':>10}{'ratio':>8}   ({len(open(sys.argv[2]).readlines())} runs each)")
for label, key, base in lines:
    print(f"{label:28}{minimal[base]:10.1f}{app[key]:10.1f}{app[key] / minimal[base]:8.2f}")
PY
