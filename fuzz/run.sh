#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS [WORKERS]: runs each fuzz target of a
# -DQZ_FUZZ=ON build for SECONDS on WORKERS processes, seeded by make_corpus,
# and fails on any finding (crash, sanitizer report, failed check, timeout or
# out-of-memory). Work files go to $FUZZ_WORK (default BUILD_DIR/fuzz-work):
# the grown corpus in corpus/, inputs that failed in findings/, logs in logs/.
# $FUZZ_TARGETS picks the targets (default: decode round_trip long, and
# container qz_round_trip suffix_sort where the build has them).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS [WORKERS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
workers=${3:-1}
work=${FUZZ_WORK:-$build/fuzz-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)

rm -rf "$work/seeds"
all_targets="decode round_trip long container qz_round_trip suffix_sort"
mkdir -p "$work/findings" "$work/logs"
for t in $all_targets; do mkdir -p "$work/seeds/$t" "$work/corpus/$t"; done
"$build/fuzz/make_corpus" "$work/seeds"

# Room for the largest decoder input the harness reads in full: a histogram
# part of 512 raw counts and a stream; the round trip reads 512 bytes; the
# long target a header of 11 bytes and 16 recipes of 3; the qz file targets
# a few blocks of the smallest size; the suffix sort a block of a few KiB.
declare -A max_len=([decode]=4096 [round_trip]=512 [long]=64 [container]=8192 [qz_round_trip]=8192 [suffix_sort]=4096)
default_targets="decode round_trip long"
if [ -x "$build/fuzz/fuzz_container" ]; then default_targets="$default_targets container qz_round_trip suffix_sort"; fi

status=0
for target in ${FUZZ_TARGETS:-$default_targets}; do
  echo "== fuzz_$target: ${seconds}s on $workers process(es)"
  log_dir="$work/logs/$target"
  rm -rf "$log_dir" && mkdir -p "$log_dir"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$target]}"
        -print_final_stats=1 -artifact_prefix="$work/findings/$target-")
  if [ "$workers" -gt 1 ]; then
    args+=(-jobs="$workers" -workers="$workers")
  fi
  # With -jobs each process logs to fuzz-<job>.log in the current directory.
  if (cd "$log_dir" && "$build/fuzz/fuzz_$target" "${args[@]}" "$work/corpus/$target" "$work/seeds/$target" \
        >"$log_dir/main.log" 2>&1); then
    :
  else
    echo "fuzz_$target stopped with a finding; its log:"
    tail -n 60 "$log_dir"/*.log
    status=1
  fi
  # The main log repeats each job's log as the job ends; count those once.
  logs=("$log_dir/main.log")
  if [ "$workers" -gt 1 ]; then
    logs=("$log_dir"/fuzz-*.log)
  fi
  runs=$(cat "${logs[@]}" | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  echo "fuzz_$target: $runs executions"
done

if [ -n "$(ls -A "$work/findings")" ]; then
  echo "findings:"
  ls -l "$work/findings"
  status=1
fi
exit $status
