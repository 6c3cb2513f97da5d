#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every *_fuzz target
# for SECONDS each (default 30), keeping a corpus per target under the build folder.
# Fails as soon as one target finds a crash, a sanitizer report or a hang; the
# reproducer is left in build/fuzz/artifacts/. Extra libFuzzer flags: FUZZ_FLAGS.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

build="$root/build/fuzz"
mkdir -p "$build/artifacts"
targets=()
for t in "$build"/*_fuzz; do
  [ -f "$t" ] && [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no *_fuzz targets in $build" >&2
  exit 1
fi

for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  # shellcheck disable=SC2086
  if ! "$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" ${FUZZ_FLAGS:-} "$corpus" \
      >"$build/$name.log" 2>&1; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzz: $name failed; see $build/$name.log and $build/artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$name.log" || true
done
echo "fuzz: ${#targets[@]} target(s) ran ${seconds}s each without a finding"
