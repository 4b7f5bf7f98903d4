#!/usr/bin/env bash
# qz against bzip2, xz, zstd, bzip3 and lbzip2 on files a user has: sizes,
# and the speed of compression and decompression on every core.
#
#   bench/compress.sh [RUNS]      RUNS timed runs of each command (default 3)
#
# Inputs (made in a scratch folder, from this machine's own files):
#   brown     brown-tail.txt from the data folder (../shared/data beside the
#             clone, or $QZ_BENCH_DATA)
#   text64    64 MiB of the machine's texts: C headers, documentation and
#             scripts, concatenated
#   headers   the C++ headers of /usr/include/c++, concatenated (a few MB)
#   licence   /usr/share/common-licenses/GPL-3
#   program   1 MiB from the middle of a compiled program
#   tar       a tar of a mixed tree (/usr/share/doc's first 8 MiB or so)
#   packed    an already-compressed file (xz -9 of the headers)
# Sizes are bytes of each tool's output at its strongest setting, the qz
# histogram's share beside them. Times are medians of wall-clock seconds
# over RUNS runs, the commands in turn; on text64 decompression is timed
# with all cores and with one, and compression with all cores. Run by hand,
# not by the tests or CI.
set -euo pipefail

runs=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
data=${QZ_BENCH_DATA:-$repo/../shared/data}
build=$repo/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

[ -r "$data/brown-tail.txt" ] || { echo "bench: $data/brown-tail.txt not found (set QZ_BENCH_DATA)" >&2; exit 1; }
for tool in bzip2 xz zstd bzip3 lbzip2 tar cmake; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install bzip2 xz-utils zstd bzip3 lbzip2)" >&2; exit 1; }
done

echo "== building qz (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$cores" --target qz >/dev/null
qz=$build/qz

echo "== making the inputs in $work"
cp "$data/brown-tail.txt" "$work/brown"
(find /usr/include -type f -name '*.h' | sort | xargs cat
 find /usr/share/doc -type f \( -name '*.txt' -o -name 'README*' -o -name '*.md' \) | sort | xargs cat
 find /usr/share/perl /usr/lib/python3* -type f \( -name '*.pm' -o -name '*.py' \) 2>/dev/null | sort | xargs cat) \
    2>/dev/null | head -c 67108864 >"$work/text64" || true
find /usr/include/c++ -type f | sort | xargs cat >"$work/headers" 2>/dev/null || true
cp /usr/share/common-licenses/GPL-3 "$work/licence"
program=""
for p in /usr/bin/cmake /usr/bin/gdb /usr/bin/perl; do
    if [ -r "$p" ] && [ "$(stat -c %s "$p")" -ge 3145728 ]; then program=$p; break; fi
done
[ -n "$program" ] || { echo "bench: no compiled program of 3 MiB or more found" >&2; exit 1; }
dd if="$program" of="$work/program" bs=1048576 skip=1 count=1 status=none
tar -cf - -C /usr/share doc 2>/dev/null | head -c 8388608 >"$work/tar" || true
xz -9 -c "$work/headers" >"$work/packed"
inputs=(brown text64 headers licence program tar packed)

# Seconds taken by one run of a shell command, to the microsecond.
seconds() {
    local start end
    start=$(date +%s%N)
    bash -c "$1" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== sizes"
printf '%-8s %10s %10s %10s %10s %10s %10s %10s %8s %8s\n' input bytes qz hist% bzip2-9 xz-9 zstd-19 bzip3 qz/bzip2 qz/in
for name in "${inputs[@]}"; do
    f=$work/$name
    "$qz" -qkf "$f"
    hist=$("$qz" -l "$f.qz" | awk 'NR == 2 { print $6 }')
    q=$(stat -c %s "$f.qz")
    b=$(bzip2 -9 -c "$f" | wc -c)
    x=$(xz -9 -T1 -c "$f" | wc -c)
    z=$(zstd -19 -q -c "$f" | wc -c)
    b3=$(bzip3 -e -c <"$f" | wc -c)
    n=$(stat -c %s "$f")
    printf '%-8s %10d %10d %10s %10d %10d %10d %10d %8.4f %8.4f\n' "$name" "$n" "$q" "$hist" "$b" "$x" "$z" "$b3" \
        "$(awk -v a="$q" -v b="$b" 'BEGIN { print a / b }')" "$(awk -v a="$q" -v b="$n" 'BEGIN { print a / b }')"
done

echo
echo "== speed on text64, $runs runs each, medians in seconds, $cores cores"
t=$work/text64
bzip2 -9 -c "$t" >"$t.bz2"
xz -9 -T1 -c "$t" >"$t.xz"
bzip3 -e -j "$cores" -c <"$t" >"$t.bz3"
declare -A cmd=(
    ["qz -d, all cores"]="$qz -dc $t.qz"
    ["qz -d -T1"]="$qz -dc -T1 $t.qz"
    ["bzip2 -d"]="bzip2 -dc $t.bz2"
    ["bzip3 -d -j $cores"]="bzip3 -d -j $cores -c <$t.bz3"
    ["xz -d"]="xz -dc $t.xz"
    ["lbzip2 -d -n $cores"]="lbzip2 -d -n $cores -c $t.bz2"
    ["qz, all cores"]="$qz -c $t"
    ["bzip2 -9"]="bzip2 -9 -c $t"
)
order=("qz -d, all cores" "qz -d -T1" "bzip2 -d" "bzip3 -d -j $cores" "xz -d" "lbzip2 -d -n $cores" "qz, all cores" "bzip2 -9")
# The ratios that the goals name are taken within each round, the
# commands run one after another, and their medians kept: the machine's
# drift then hits both sides of a ratio alike.
declare -A times
r_bzip2="" r_bzip3="" r_one="" r_scale="" r_compress=""
for ((i = 0; i < runs; i++)); do
    declare -A now=()
    for k in "${order[@]}"; do
        now[$k]=$(seconds "${cmd[$k]}")
        times[$k]+="${now[$k]} "
    done
    r_bzip2+="$(awk -v a="${now[bzip2 -d]}" -v b="${now[qz -d, all cores]}" 'BEGIN { print a / b }') "
    r_bzip3+="$(awk -v a="${now[bzip3 -d -j $cores]}" -v b="${now[qz -d, all cores]}" 'BEGIN { print a / b }') "
    r_one+="$(awk -v a="${now[bzip2 -d]}" -v b="${now[qz -d -T1]}" 'BEGIN { print a / b }') "
    r_scale+="$(awk -v a="${now[qz -d -T1]}" -v b="${now[qz -d, all cores]}" 'BEGIN { print a / b }') "
    r_compress+="$(awk -v a="${now[bzip2 -9]}" -v b="${now[qz, all cores]}" 'BEGIN { print a / b }') "
done
"$qz" -dc "$t.qz" | cmp - "$t" || { echo "bench: qz decoded text64 wrongly" >&2; exit 1; }
declare -A med
for k in "${order[@]}"; do
    med[$k]=$(printf '%s\n' ${times[$k]} | median)
    printf '%-22s %8.3f s\n' "$k" "${med[$k]}"
done
m() { printf '%s\n' $1 | median; }
awk -v r1="$(m "$r_bzip2")" -v r3="$(m "$r_bzip3")" -v r4="$(m "$r_one")" -v r5="$(m "$r_scale")" \
    -v r6="$(m "$r_compress")" -v n="$cores" 'BEGIN {
    print "medians of the ratios within each round:"
    printf "bzip2 -d / qz -d: %.2f (goal: at least %.2f, a sixth of the cores)\n", r1, n / 6
    printf "bzip3 -d / qz -d, same threads: %.2f (goal: above 1)\n", r3
    printf "bzip2 -d / qz -d -T1: %.2f\n", r4
    printf "speed-up of qz -d from one thread to %d: %.2f (goal: at least %.1f)\n", n, r5, 0.7 * n
    printf "bzip2 -9 / qz on all cores: %.2f (goal: above 1)\n", r6
}'

echo
echo "== peak memory of qz -d on text64 (KiB)"
for th in 1 "$cores"; do
    printf 'T%-3s %s\n' "$th" "$(/usr/bin/time -f %M "$qz" -dc -T"$th" "$t.qz" 2>&1 >/dev/null | tail -1)"
done
