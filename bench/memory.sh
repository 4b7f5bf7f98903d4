#!/usr/bin/env bash
# Peak memory of qz and qz -d by thread count, against the README's bound
# of threads x the block working set + 16 MiB (the threads counted as qz
# runs them: at most one a processor).
#
#   bench/memory.sh [THREADS...]   thread counts (default 1 2 3 4 8 CORES 1024)
#
# Inputs (made in a scratch folder): text64, 64 MiB of the machine's texts
# as bench/compress.sh makes them, read from a file and from a pipe; zeros,
# 256 MiB of one value repeated, a small qz file of 64 blocks whose
# decompression is quick, so that blocks arrive faster than they are
# written. Peak resident memory from GNU time. Run by hand, not by the
# tests or CI.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 3 4 8 "$cores" 1024)
[ -x /usr/bin/time ] || { echo "bench: GNU time is needed (apt-get install time)" >&2; exit 1; }

echo "== building qz (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$cores" --target qz >/dev/null
qz=$build/qz

echo "== making the inputs in $work"
(find /usr/include -type f -name '*.h' | sort | xargs cat
 find /usr/share/doc -type f \( -name '*.txt' -o -name 'README*' -o -name '*.md' \) | sort | xargs cat
 find /usr/share/perl /usr/lib/python3* -type f \( -name '*.pm' -o -name '*.py' \) 2>/dev/null | sort | xargs cat) \
    2>/dev/null | head -c 67108864 >"$work/text64" || true
head -c 268435456 /dev/zero >"$work/zeros"
"$qz" -qkf "$work/text64" "$work/zeros"
echo "text64: $(stat -c %s "$work/text64") bytes; zeros.qz: $(stat -c %s "$work/zeros.qz") bytes"

# Peak resident MiB of one shell command.
peak() {
    /usr/bin/time -f %M -o "$work/rss" bash -c "$1" >/dev/null
    awk '{ printf "%.0f\n", $1 / 1024 }' "$work/rss"
}

printf '%-8s %8s %14s %14s %14s %14s %10s %10s\n' threads run "compress" "compress-pipe" "decompress" "dec-zeros" "bound-c" "bound-d"
for t in "${threads[@]}"; do
    run=$((t == 0 || t > cores ? cores : t))
    c=$(peak "'$qz' -T$t -c '$work/text64'")
    p=$(peak "cat '$work/text64' | '$qz' -T$t -c")
    d=$(peak "'$qz' -T$t -dc '$work/text64.qz'")
    z=$(peak "'$qz' -T$t -dc '$work/zeros.qz'")
    printf '%-8s %8s %14s %14s %14s %14s %10s %10s\n' "$t" "$run" "$c" "$p" "$d" "$z" $((run * 40 + 16)) $((run * 25 + 16))
done
