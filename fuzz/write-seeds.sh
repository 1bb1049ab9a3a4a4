#!/bin/sh
# Writes the seed corpus of every harness into <out>/<name>/, using the
# replay programs of an ordinary build (each harness writes its own seeds
# with the project's writers, so they follow the formats as written today).
#   fuzz/write-seeds.sh <build-dir> <out-dir>
set -eu
build=${1:?usage: write-seeds.sh <build-dir> <out-dir>}
out=${2:?usage: write-seeds.sh <build-dir> <out-dir>}
found=0
for program in "$build"/bin/fuzz_replay_*; do
    [ -x "$program" ] || continue
    name=${program##*/fuzz_replay_}
    mkdir -p "$out/$name"
    "$program" --write-seeds "$out/$name" "$out/$name" >/dev/null 2>&1 || {
        echo "seeds of $name failed" >&2
        exit 1
    }
    echo "$out/$name: $(ls "$out/$name" | wc -l) seeds"
    found=1
done
[ "$found" = 1 ] || { echo "no fuzz_replay_* programs in $build/bin: build them first" >&2; exit 1; }
