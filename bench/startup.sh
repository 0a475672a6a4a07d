#!/usr/bin/env bash
# Start-up of the sign-in form next to a minimal Qt window: median first-paint time and RSS
# after 5 s idle over N runs each, and their ratios. Run from the repository root after a build:
#   bench/startup.sh [build/bench] [runs]
set -euo pipefail
build=${1:-build/bench}
runs=${2:-5}
probe=$build/bin/startup_probe
[[ -x $probe ]] || { echo "startup.sh: build $probe first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local mode=$1
  for i in $(seq "$runs"); do
    # A fresh device every run, as on first start.
    rm -rf "$work/home" && mkdir -p "$work/home"
    HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
      QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ZHIXIU_SERVICE_ORIGIN=http://127.0.0.1:9 \
      scripts/with-keyring bash -c 'ZHIXIU_BENCH_T0=$(date +%s%N) exec "$0" "$1"' "$probe" "$mode"
  done >"$work/$mode.jsonl"
}

median() { # field file
  python3 -c 'import json,statistics,sys
values=[json.loads(l)[sys.argv[1]] for l in open(sys.argv[2]) if l.strip()]
print(statistics.median(values))' "$1" "$2"
}

measure minimal
measure app
for field in first_paint_ms rss_kib; do
  m=$(median "$field" "$work/minimal.jsonl")
  a=$(median "$field" "$work/app.jsonl")
  python3 -c "import sys; m,a=float(sys.argv[2]),float(sys.argv[3]); print(f'{sys.argv[1]}: minimal {m:.1f}  sign-in form {a:.1f}  ratio {a/m:.2f}')" "$field" "$m" "$a"
done
