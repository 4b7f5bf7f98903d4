#!/usr/bin/env bash
# Decoding speed of qz_d against qz_d_literal (the same program on the plain
# model, built with the same flags) and against bzip2 -d, in one run.
#
#   bench/run.sh [RUNS]        RUNS timed runs of each program (default 5)
#
# Inputs, each encoded with qz_e first:
#   text    brown-tail.bwt from the data folder (1,048,576 positions)
#   binary  the first 1 MiB of a compiled program (all 256 values in play)
#   large   brown-tail.bwt eight times over (8,388,608 positions), for the
#           cost per position at scale; qz_d only unless QZ_BENCH_LARGE_LITERAL=1
# The data folder is ../shared/data beside the clone, or $QZ_BENCH_DATA.
# It also times qz_d built on the software ext against the x87 build, on
# text (QZ_BENCH_SOFT=0 leaves that out), and ends with qz_bench_parts on
# text and binary: the loop, the model alone and the decoder alone, in
# process.
#
# Figures are medians of wall-clock time over the runs (the programs run in
# turn, A B A B, so drift in the machine's speed hits both alike); peak
# memory is the maximum resident set size of one run under /usr/bin/time.
# Nothing here is run by the tests or by CI.
set -euo pipefail

runs=${1:-5}
repo=$(cd "$(dirname "$0")/.." && pwd)
data=${QZ_BENCH_DATA:-$repo/../shared/data}
build=$repo/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for f in brown-tail.bwt brown-tail.txt; do
    [ -r "$data/$f" ] || { echo "bench: $data/$f not found (set QZ_BENCH_DATA)" >&2; exit 1; }
done
for tool in bzip2 /usr/bin/time cmake; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
program=""
for p in /usr/bin/cmake /usr/bin/gdb /usr/bin/perl; do
    if [ -r "$p" ] && [ "$(stat -c %s "$p")" -ge 1048576 ]; then program=$p; break; fi
done
[ -n "$program" ] || { echo "bench: no compiled program of 1 MiB or more found" >&2; exit 1; }

echo "== building (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qz_d qz_d_literal qz_e qz_bench_parts >/dev/null
soft_build=$repo/build-bench-soft
if [ "${QZ_BENCH_SOFT:-1}" = 1 ]; then
    cmake -S "$repo" -B "$soft_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQZ_SOFT_EXT=ON >/dev/null
    cmake --build "$soft_build" -j"$(nproc)" --target qz_d >/dev/null
fi

# Input NAME FILE: a directory $work/NAME with FILE encoded in it.
prepare() {
    mkdir -p "$work/$1"
    cp "$2" "$work/$1/original"
    (cd "$work/$1" && "$build/qz_e" original >/dev/null)
}
echo "== encoding the inputs"
prepare text "$data/brown-tail.bwt"
head -c 1048576 "$program" >"$work/binary.in"
prepare binary "$work/binary.in"
for i in 1 2 3 4 5 6 7 8; do cat "$data/brown-tail.bwt"; done >"$work/large.in"
prepare large "$work/large.in"
bzip2 -9 -c "$data/brown-tail.txt" >"$work/brown-tail.txt.bz2"

# Seconds taken by one run of a command in directory $1, to the nanosecond.
seconds() {
    local dir=$1 start end
    shift
    start=$(date +%s%N)
    (cd "$dir" && "$@" >/dev/null)
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) | awk '{ printf "%.6f\n", $1 / 1e6 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_kib() {
    local dir=$1
    shift
    (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
}

# time_input NAME WITH_LITERAL [WITH_BZIP2]: runs qz_d, then qz_d_literal,
# then bzip2 -d, in turn, RUNS times; keeps the medians of the times and of
# the ratios within each round, which the machine's drift affects least.
declare -A fast literal ratio bzip2_ratio
bzip2_s=""
time_input() {
    local name=$1 with_literal=$2 with_bzip2=${3:-0} dir=$work/$1 f=() l=() r=() b=() rb=()
    for ((i = 0; i < runs; i++)); do
        local tf tl tb
        tf=$(seconds "$dir" "$build/qz_d")
        cmp -s "$dir/book1bwt.uqz" "$dir/original" || { echo "bench: qz_d decoded $name wrongly" >&2; exit 1; }
        f+=("$tf")
        if [ "$with_literal" = 1 ]; then
            tl=$(seconds "$dir" "$build/qz_d_literal")
            cmp -s "$dir/book1bwt.uqz" "$dir/original" || { echo "bench: qz_d_literal decoded $name wrongly" >&2; exit 1; }
            l+=("$tl")
            r+=("$(awk -v a="$tl" -v b="$tf" 'BEGIN { print a / b }')")
        fi
        if [ "$with_bzip2" = 1 ]; then
            tb=$(seconds "$work" bzip2 -d -c "$work/brown-tail.txt.bz2")
            b+=("$tb")
            rb+=("$(awk -v a="$tf" -v b="$tb" 'BEGIN { print a / b }')")
        fi
    done
    fast[$name]=$(printf '%s\n' "${f[@]}" | median)
    if [ "$with_literal" = 1 ]; then
        literal[$name]=$(printf '%s\n' "${l[@]}" | median)
        ratio[$name]=$(printf '%s\n' "${r[@]}" | median)
    fi
    if [ "$with_bzip2" = 1 ]; then
        bzip2_s=$(printf '%s\n' "${b[@]}" | median)
        bzip2_ratio[$name]=$(printf '%s\n' "${rb[@]}" | median)
    fi
    return 0
}

echo "== timing, $runs rounds"
time_input text 1 1
time_input binary 1
time_input large "${QZ_BENCH_LARGE_LITERAL:-0}"

positions() { echo $(($(stat -c %s "$work/$1/original"))); }
# Budget: the three whole-file buffers (4 N histogram bytes, the stream, N
# output bytes) plus 4 MiB, in KiB.
budget_kib() {
    local n stream
    n=$(positions "$1")
    stream=$(stat -c %s "$work/$1/book1bwt.qz")
    echo $(((4 * n + stream + n) / 1024 + 4096))
}

# The software ext against the x87 build, in turn, on text.
soft_ratio=""
if [ "${QZ_BENCH_SOFT:-1}" = 1 ]; then
    sr=()
    for ((i = 0; i < runs; i++)); do
        tx=$(seconds "$work/text" "$build/qz_d")
        ts=$(seconds "$work/text" "$soft_build/qz_d")
        cmp -s "$work/text/book1bwt.uqz" "$work/text/original" || { echo "bench: soft qz_d decoded text wrongly" >&2; exit 1; }
        sr+=("$(awk -v a="$ts" -v b="$tx" 'BEGIN { print a / b }')")
    done
    soft_ratio=$(printf '%s\n' "${sr[@]}" | median)
fi

echo
echo "medians of $runs rounds; literal/qz_d and qz_d / bzip2 -d are medians of the ratios within each round"
echo "input    positions  qz_d ns/pos  literal ns/pos  literal/qz_d  peak KiB  budget KiB"
for name in text binary large; do
    n=$(positions "$name")
    ns=$(awk -v s="${fast[$name]}" -v n="$n" 'BEGIN { printf "%.1f", s * 1e9 / n }')
    if [ -n "${literal[$name]:-}" ]; then
        lns=$(awk -v s="${literal[$name]}" -v n="$n" 'BEGIN { printf "%.1f", s * 1e9 / n }')
        r=$(printf '%.2f' "${ratio[$name]}")
    else
        lns=-
        r=-
    fi
    printf '%-8s %9d  %11s  %14s  %12s  %8s  %10s\n' "$name" "$n" "$ns" "$lns" "$r" \
        "$(peak_kib "$work/$name" "$build/qz_d")" "$(budget_kib "$name")"
done
echo
awk -v q="${fast[text]}" -v b="$bzip2_s" -v r="${bzip2_ratio[text]}" \
    'BEGIN { printf "bzip2 -d of brown-tail.txt (-9): %.4f s; qz_d on text: %.4f s; qz_d / bzip2 -d = %.2f\n", b, q, r }'
awk -v l="${fast[large]}" -v s="${fast[text]}" -v nl="$(positions large)" -v ns="$(positions text)" \
    'BEGIN { printf "cost per position, large / text: %.2f\n", (l / nl) / (s / ns) }'
if [ -n "$soft_ratio" ]; then
    awk -v r="$soft_ratio" 'BEGIN { printf "qz_d on the software ext / on x87, text: %.2f\n", r }'
fi

echo
echo "in process (qz_bench_parts, medians of $runs rounds):"
for name in text binary; do
    "$build/qz_bench_parts" "$work/$name" "$runs" | sed "s|^$work/||"
done
