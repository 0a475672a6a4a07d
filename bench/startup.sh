#!/usr/bin/env bash
# Start-up of the sign-in screen next to a minimal Qt window: medians and fastest of N runs of the
# first frame (wall and CPU time), the first paint of the sign-in form and the RSS after 5 s
# idle, with their ratios. Runs alternate between the two so that a change in machine load
# hits both alike. Run from the repository root after a build:
#   bench/startup.sh [build/bench] [runs]
set -euo pipefail
build=${1:-build/bench}
runs=${2:-7}
probe=$build/bin/startup_probe
[[ -x $probe ]] || { echo "startup.sh: build $probe first" >&2; exit 1; }

# One private keyring session for all runs, started before the first one, as a desktop session's
# keyring is already running when the user starts the program.
if [[ -z ${ZHIXIU_BENCH_WORK:-} ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  status=0
  ZHIXIU_BENCH_WORK=$work ZHIXIU_KEYRING_DATA=$work/keyring \
    ZHIXIU_KEYRING_PASSWORD_FILE=$work/keyring.password \
    scripts/with-keyring "$0" "$build" "$runs" || status=$?
  exit "$status"
fi
work=$ZHIXIU_BENCH_WORK

measure() {
  local mode=$1
  # A fresh device every run, as on first start.
  rm -rf "$work/home" && mkdir -p "$work/home"
  HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ZHIXIU_SERVICE_ORIGIN=http://127.0.0.1:9 \
    bash -c 'ZHIXIU_BENCH_T0=$(date +%s%N) "$0" "$1"; exit $?' "$probe" "$mode" \
    >>"$work/$mode.jsonl"
}

for _ in $(seq "$runs"); do
  measure minimal
  measure app
done

python3 - "$work/minimal.jsonl" "$work/app.jsonl" <<'PY'
import json, statistics, sys

def summary(path, reduce):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    return {key: reduce([row[key] for row in rows]) for key in rows[0] if key != "mode"}

lines = [
    ("first frame (ms)", "first_frame_ms", "first_frame_ms"),
    ("first frame CPU (ms)", "first_frame_cpu_ms", "first_frame_cpu_ms"),
    ("sign-in form painted (ms)", "form_ms", "first_frame_ms"),
    ("RSS after 5 s (KiB)", "rss_kib", "rss_kib"),
]
runs = len(open(sys.argv[2]).readlines())
# Load on the machine only ever adds time: the fastest runs show the programs' own cost, the
# medians what a user meets on this machine.
for name, reduce in (("median", statistics.median), ("fastest", min)):
    minimal, app = summary(sys.argv[1], reduce), summary(sys.argv[2], reduce)
    print(f"{name + ' of ' + str(runs) + ' runs':28}{'minimal':>10}{'app':>10}{'ratio':>8}")
    for label, key, base in lines:
        print(f"{label:28}{minimal[base]:10.1f}{app[key]:10.1f}{app[key] / minimal[base]:8.2f}")
PY
