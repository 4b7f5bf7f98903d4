#!/usr/bin/env bash
# qz against bzip2, xz, zstd, bzip3 and lbzip2 on files a user has: sizes,
# the speed of compression and decompression on every core, and the speed
# of compression on one thread and on every core on the Silesia files.
#
#   bench/compress.sh [RUNS]          all of it, RUNS timed rounds (default 3)
#   bench/compress.sh --speed [RUNS]  only the compression speed (see below)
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
#
# The compression speed section times, on brown-tail.txt and on the Silesia
# files dickens, osdb and xml (silesia/*.xz in the data folder, skipped when
# it is missing) and their tar, qz compressing and decompressing on one
# thread, qz compressing on every core, bzip3 on every core and on one, and
# bzip2 -9, and says whether each speed goal holds. bzip3 is optional there:
# without it its columns are left empty and its goal is not measured.
set -euo pipefail

speed_only=false
if [ "${1:-}" = --speed ]; then speed_only=true; shift; fi
runs=${1:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/compress.sh [--speed] [RUNS]" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
data=${QZ_BENCH_DATA:-$repo/../shared/data}
build=$repo/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

[ -r "$data/brown-tail.txt" ] || { echo "bench: $data/brown-tail.txt not found (set QZ_BENCH_DATA)" >&2; exit 1; }
tools=(bzip2 xz zstd bzip3 lbzip2 tar cmake)
if $speed_only; then tools=(bzip2 xz tar cmake); fi
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed (apt-get install bzip2 xz-utils zstd bzip3 lbzip2)" >&2; exit 1; }
done

# Seconds taken by one run of a shell command, to the microsecond.
seconds() {
    local start end
    start=$(date +%s%N)
    bash -c "$1" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of the numbers in one string, separated by spaces.
m() {
    local v
    read -ra v <<<"$1"
    printf '%s\n' "${v[@]}" | median
}
# a / b, and whether a > b, for the decimals that seconds prints.
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }
gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# The compression speed on brown-tail.txt and the Silesia files. The goals:
# on one thread qz compresses in at most 1.8 times the time it takes to
# decompress; on every core it compresses at least 8 times faster than on
# one on silesia.tar and 5 times on dickens; and on every core it is faster
# than bzip3 on as many threads and than bzip2 -9, on every file. Each round
# runs every command on every file once, in turn, and the ratios are taken
# within each round and their medians kept, so that the machine's drift hits
# both sides of a ratio alike.
compression_speed() {
    local dir=$work/speed silesia=$data/silesia f p k i bz3=true
    local files=(brown-tail.txt) labels=(c1 d1 cn b3n b31 b2)
    local -A cmd=() times=() ratio=() now=() cell=() med=()
    mkdir -p "$dir"
    cp "$data/brown-tail.txt" "$dir/"
    if [ -r "$silesia/dickens.xz" ] && [ -r "$silesia/osdb.xz" ] && [ -r "$silesia/xml.xz" ]; then
        for f in dickens osdb xml; do xz -dc "$silesia/$f.xz" >"$dir/$f"; done
        (cd "$dir" && tar -cf silesia.tar dickens osdb xml)
        files+=(dickens osdb xml silesia.tar)
    else
        echo "bench: $silesia/{dickens,osdb,xml}.xz not found: the Silesia files are skipped"
    fi
    if ! command -v bzip3 >/dev/null; then
        bz3=false
        labels=(c1 d1 cn b2)
        echo "bench: bzip3 not found: its columns are left empty (apt-get install bzip3)"
    fi
    for f in "${files[@]}"; do
        p=$dir/$f
        "$qz" -c "$p" >"$p.qz"
        cmd[$f c1]="$qz -T1 -c $p"
        cmd[$f d1]="$qz -d -T1 -c $p.qz"
        cmd[$f cn]="$qz -c $p"
        cmd[$f b3n]="bzip3 -e -j $cores -c <$p"
        cmd[$f b31]="bzip3 -e -j 1 -c <$p"
        cmd[$f b2]="bzip2 -9 -c $p"
    done
    for ((i = 0; i < runs; i++)); do
        for f in "${files[@]}"; do
            now=()
            for k in "${labels[@]}"; do
                now[$k]=$(seconds "${cmd[$f $k]}")
                times[$f $k]+="${now[$k]} "
            done
            ratio[$f cd]+="$(div "${now[c1]}" "${now[d1]}") "
            ratio[$f up]+="$(div "${now[c1]}" "${now[cn]}") "
            ratio[$f v2]+="$(div "${now[b2]}" "${now[cn]}") "
            if $bz3; then ratio[$f v3]+="$(div "${now[b3n]}" "${now[cn]}") "; fi
        done
    done
    for f in "${files[@]}"; do
        "$qz" -d -T1 -c "$dir/$f.qz" | cmp -s - "$dir/$f" || { echo "bench: qz decoded $f wrongly" >&2; exit 1; }
    done

    echo
    echo "== compression speed, medians of $runs rounds in seconds; qz and bzip3 -j on $cores cores"
    # c/d is qz -T1's time over qz -d -T1's, T1/TN qz -T1's over qz's on N
    # cores, bz3/qz and bz2/qz bzip3 -j N's and bzip2 -9's over qz's on N.
    local row='%-14s %6s %7s %7s %5s %7s %6s %8s %8s %8s %6s %6s\n'
    # shellcheck disable=SC2059 # the format is the table's, kept in one place
    printf "$row" file MiB qz-T1 qz-d-T1 c/d "qz-T$cores" "T1/T$cores" "bz3-j$cores" bz3-j1 bzip2-9 bz3/qz bz2/qz
    for f in "${files[@]}"; do
        cell=()
        for k in "${labels[@]}"; do cell[$k]=$(printf '%.3f' "$(m "${times[$f $k]}")"); done
        for k in cd up v2 v3; do
            if [ -n "${ratio[$f $k]:-}" ]; then
                med[$f $k]=$(m "${ratio[$f $k]}")
                cell[$k]=$(printf '%.2f' "${med[$f $k]}")
            fi
        done
        # shellcheck disable=SC2059
        printf "$row" "$f" "$(awk -v n="$(stat -c %s "$dir/$f")" 'BEGIN { printf "%.1f", n / 1048576 }')" \
            "${cell[c1]}" "${cell[d1]}" "${cell[cd]}" "${cell[cn]}" "${cell[up]}" \
            "${cell[b3n]:--}" "${cell[b31]:--}" "${cell[b2]}" "${cell[v3]:--}" "${cell[v2]}"
    done

    # goal TEXT HOLDS DETAIL: one line, "holds" or "FAILS" as HOLDS is true.
    goal() { if $2; then echo "goal: $1: holds ($3)"; else echo "goal: $1: FAILS ($3)"; fi; }
    local worst=${files[0]} ok=true
    for f in "${files[@]}"; do
        if gt "${med[$f cd]}" "${med[$worst cd]}"; then worst=$f; fi
    done
    if gt "${med[$worst cd]}" 1.8; then ok=false; fi
    goal "qz -T1 / qz -d -T1 at most 1.8 on every file" "$ok" "largest $(printf '%.2f' "${med[$worst cd]}"), $worst"
    for f in silesia.tar:8 dickens:5; do
        k=${f%:*}
        if [ -z "${med[$k up]:-}" ]; then
            echo "goal: qz -T1 / qz on $cores cores at least ${f#*:} on $k: not measured (no Silesia files)"
        else
            ok=true
            if gt "${f#*:}" "${med[$k up]}"; then ok=false; fi
            goal "qz -T1 / qz on $cores cores at least ${f#*:} on $k" "$ok" "$(printf '%.2f' "${med[$k up]}")"
        fi
    done
    for k in "v3:bzip3 -j $cores" "v2:bzip2 -9"; do
        if [ "${k%%:*}" = v3 ] && ! $bz3; then
            echo "goal: qz on $cores cores faster than ${k#*:} on every file: not measured (no bzip3)"
            continue
        fi
        worst=${files[0]}
        for f in "${files[@]}"; do
            if gt "${med[$worst ${k%%:*}]}" "${med[$f ${k%%:*}]}"; then worst=$f; fi
        done
        ok=true
        if ! gt "${med[$worst ${k%%:*}]}" 1; then ok=false; fi
        goal "qz on $cores cores faster than ${k#*:} on every file" "$ok" \
            "least ${k#*:} / qz $(printf '%.2f' "${med[$worst ${k%%:*}]}"), $worst"
    done
}

echo "== building qz (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$cores" --target qz >/dev/null
qz=$build/qz

if $speed_only; then
    compression_speed
    exit 0
fi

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
    med[$k]=$(m "${times[$k]}")
    printf '%-22s %8.3f s\n' "$k" "${med[$k]}"
done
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

compression_speed
