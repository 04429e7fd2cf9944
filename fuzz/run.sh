#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while on a scratch copy of its seeds.
#
#   fuzz/run.sh                      every target, 20 s each (the smoke run)
#   fuzz/run.sh 600 config base64    those two, ten minutes each
#
# Before fuzzing, each target replays its seeds and fuzz/regressions/<target>/ (every input that
# once broke it). New inputs found along the way stay in a scratch folder that is removed at the
# end, so the committed seeds never grow; a crash is copied to BUILD/fuzz-findings/<target>/ and
# the run ends non-zero (shrink it with -minimize_crash=1, then add it under fuzz/regressions/). Environment: NUBO_FUZZ_BUILD (build folder,
# default build-fuzz), NUBO_FUZZ_JOBS (build jobs, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
[[ $# -gt 0 ]] && shift
build=${NUBO_FUZZ_BUILD:-$root/build-fuzz}
all=(config timestamp base64 pair_reply jobs_reply http_request render)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "unknown target $t (targets: ${all[*]})" >&2; exit 2; }
done
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: fuzz/run.sh [seconds] [target...]" >&2; exit 2; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The "Fuzz" build type adds no flags of its own, so -O1 and the asserts stay as given here.
CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S "$root" -B "$build" -DNUBO_FUZZ=ON -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1" \
  >/dev/null
cmake --build "$build" -j"${NUBO_FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  replay=("$root/fuzz/corpus/$t")
  [[ -d "$root/fuzz/regressions/$t" ]] && replay+=("$root/fuzz/regressions/$t")
  if ! "$bin" -runs=0 -artifact_prefix="$scratch/" "${replay[@]}" >"$scratch/$t.replay.log" 2>&1; then
    echo "fuzz $t: a seed or regression input fails"
    tail -n 40 "$scratch/$t.replay.log"
    failed+=("$t")
    continue
  fi
  ((seconds > 0)) || { echo "fuzz $t: replay ok"; continue; }

  mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
  cp -r "$root/fuzz/corpus/$t/." "$scratch/$t/corpus/"
  dict=()
  [[ -f "$root/fuzz/dict/$t.dict" ]] && dict=("-dict=$root/fuzz/dict/$t.dict")
  if "$bin" "$scratch/$t/corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t/artifacts/" >"$scratch/$t.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t.log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "$scratch/$t.log" | tail -n1 || true)
    echo "fuzz $t: ${seconds}s, ${runs:-?} runs, ${cov:-cov: ?}, no finding"
  else
    echo "fuzz $t: FINDING"
    grep -v '^#' "$scratch/$t.log" | tail -n 60
    mkdir -p "$build/fuzz-findings/$t"
    cp "$scratch/$t/artifacts/"* "$build/fuzz-findings/$t/" 2>/dev/null || true
    echo "inputs kept in $build/fuzz-findings/$t/"
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all passed"
