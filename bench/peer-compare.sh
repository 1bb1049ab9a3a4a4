#!/usr/bin/env bash
# Conversion speed against a peer converter, on the same files in the same
# run: writes an ordered PTX scan and an unordered PTS cloud with the
# benchmark's own generator, converts each with the built VyxConverter and
# with the command line of Debian's cloudcompare package (to its BIN format),
# and prints for both points per second, CPU time over wall time and peak
# memory, and the ratios. With scale 4 the inputs are four times as large, to
# show whether the converter's peak memory stays the same.
#
#   bench/peer-compare.sh [-b build folder] [-w work folder] [-r runs]
#                         [-s "scales"] [cells of the PTX] [points of the PTS]
#
# Defaults: build folder "build", a temporary work folder (removed at the
# end), 1 run of each conversion (with more, the run of median wall time
# counts), scales "1 4", 8000000 cells and 5000000 points. The benchmarks must
# be built (-DVYX_BUILD_BENCH=ON, targets converter_bench and VyxConverter).
# Run it under the CPU set it is measured on, e.g. taskset -c 1-7; the
# conversions inherit it. The peer is skipped, with a line saying so, when
# it is not installed.
set -euo pipefail

build=build
work=
runs=1
scales="1 4"
while getopts "b:w:r:s:h" opt; do
  case "$opt" in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    r) runs=$OPTARG ;;
    s) scales=$OPTARG ;;
    *) sed -n '2,21p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cells=${1:-8000000}
points=${2:-5000000}

bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "no $build/bin: build the benchmarks first" >&2; exit 1; }
for exe in converter_bench VyxConverter; do
  [[ -x "$bin/$exe" ]] || { echo "missing $bin/$exe: build it with -DVYX_BUILD_BENCH=ON" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 2; }

if [[ -z "$work" ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

peer=$(command -v CloudCompare || command -v cloudcompare || true)
if [[ -z "$peer" ]]; then
  echo "peer: CloudCompare is not installed (Debian package cloudcompare); only our converter is measured"
fi

echo "machine: $(nproc) CPUs usable, load $(cut -d' ' -f1-3 /proc/loadavg)"

# One timed run: prints "wall user system peak-KiB exit-code".
timed() {
  local out=$1
  shift
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$out.time" "$@" >"$out.log" 2>&1 || status=$?
  echo "$(tail -n 1 "$out.time") $status"
}

# Runs a conversion "runs" times; prints the run of median wall time.
median_of() {
  local label=$1
  shift
  local results=()
  for ((i = 1; i <= runs; ++i)); do
    "$@" >/dev/null # cleans up before each run
    results+=("$(tail -n 1 "$work/$label.result")")
  done
  printf '%s\n' "${results[@]}" | sort -g -k1,1 | sed -n "$(((runs + 1) / 2))p"
}

ours_once() {
  local input=$1 label=$2
  rm -rf "$work/$label.out"
  mkdir -p "$work/$label.out"
  timed "$work/$label.ours" "$bin/VyxConverter" -c -i "$input" -o "$work/$label.out/peer.vyxx" \
    >"$work/$label.result"
  rm -rf "$work/$label.out"
}

peer_once() {
  local input=$1 label=$2
  # The peer writes its file next to the input, named after it.
  local written="${input%.*}.bin"
  rm -f "$written"
  QT_QPA_PLATFORM=offscreen timed "$work/$label.peer" "$peer" -SILENT -NO_TIMESTAMP \
    -O "$input" -C_EXPORT_FMT BIN -SAVE_CLOUDS >"$work/$label.result"
  [[ -s "$written" ]] || echo "peer wrote no $written (see $work/$label.peer.log)" >&2
  rm -f "$written"
}

line() { # name points wall user sys peakKiB
  awk -v n="$1" -v p="$2" -v w="$3" -v u="$4" -v s="$5" -v m="$6" 'BEGIN {
    printf "  %-6s %8.2f s  %6.2f M points/s  CPU/wall %5.2f  peak %6.0f MiB\n",
      n, w, p / w / 1e6, (u + s) / w, m / 1024 }'
}

for scale in $scales; do
  dir="$work/x$scale"
  mkdir -p "$dir"
  echo "== inputs at $scale x: $((cells * scale)) cells, $((points * scale)) points"
  listing=$("$bin/converter_bench" --inputs $((cells * scale)) $((points * scale)) "$dir")
  mapfile -t files < <(tail -n 2 <<<"$listing")
  for entry in "${files[@]}"; do
    input=${entry% *}
    count=${entry##* }
    case "$input" in
      *.ptx) name="ordered PTX" ;;
      *) name="unordered PTS" ;;
    esac
    label="x$scale-$(basename "$input")"
    echo "$name, $count points, $(du -m "$input" | cut -f1) MB ($scale x)"
    read -r ow ou os om oc <<<"$(median_of "$label" ours_once "$input" "$label")"
    if [[ "$oc" != 0 ]]; then
      echo "  ours   failed with exit code $oc (log: $work/$label.ours.log)"
      continue
    fi
    line ours "$count" "$ow" "$ou" "$os" "$om"
    [[ -n "$peer" ]] || continue
    read -r pw pu ps pm pc <<<"$(median_of "$label" peer_once "$input" "$label")"
    if [[ "$pc" != 0 ]]; then
      echo "  peer   failed with exit code $pc (log: $work/$label.peer.log)"
      continue
    fi
    line peer "$count" "$pw" "$pu" "$ps" "$pm"
    awk -v ow="$ow" -v pw="$pw" -v om="$om" -v pm="$pm" 'BEGIN {
      printf "  ratio  %.1f x the peer'"'"'s speed; peak memory %.2f of the peer'"'"'s\n", pw / ow, om / pm }'
  done
done
