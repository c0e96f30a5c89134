#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a fixed time,
# starting from its corpus in fuzz/corpus/<target>/. New inputs go to a scratch copy,
# never into the repository; a finding stops the run and its input is saved in the
# artifacts folder.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--build-dir DIR] [--artifacts DIR]
#                   [TARGET...]
#
# --time     seconds per target (default 5)
# --jobs     targets run side by side, and build jobs (default 3)
# --build-dir  where the instrumented build goes (default build/fuzz)
# --artifacts  where crashing inputs and logs go (default BUILD_DIR/artifacts)
# TARGET     names such as fuzz_page_state; default all of them
#
# Exits 77 (skipped) when clang++ with libFuzzer is not installed, 1 when a target
# found something, 0 otherwise. Prints one line per target with its executions.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=5
jobs=3
build="$top/build/fuzz"
artifacts=""
targets=()
while (($#)); do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --artifacts) artifacts=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
artifacts=${artifacts:-$build/artifacts}

clang=$(command -v clang++ || true)
if [[ -z "$clang" ]] ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     "$clang" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "fuzz: skipped: clang++ with libFuzzer is not installed (Debian: clang, libclang-rt-14-dev)"
  exit 77
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="$(command -v clang)" "${launcher[@]}" \
  -DHALCYRA_FUZZ=ON -DHALCYRA_BUILD_TESTS=OFF -DHALCYRA_BUILD_BENCH=OFF >/dev/null
# Only the targets and what they link: the core library, none of the application.
cmake --build "$build" --parallel "$jobs" --target fuzz-targets

if ((${#targets[@]} == 0)); then
  for source in "$top"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("$name")
  done
fi

mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/halcyra-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One target: runs it for the fixed time and prints its summary line.
run_one() {
  local name=$1
  local corpus="$top/fuzz/corpus/$name"
  local fresh="$scratch/$name"
  local log="$artifacts/$name.log"
  mkdir -p "$fresh" "$corpus"
  # -timeout: no single input may take 10 s (the redactor's and the parsers' time
  # bound); -rss_limit_mb: nor 2 GB of memory. The first corpus folder takes the new
  # inputs, so the repository's stays as it is.
  local status=0
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$fresh" "$corpus" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((status == 0)); then
    echo "fuzz: $name: ${runs:-0} executions, nothing found"
  else
    echo "fuzz: $name: FOUND a problem after ${runs:-?} executions (exit $status); see $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)' "$log" | head -5 | sed 's/^/    /'
  fi
  return "$status"
}

failed=0
running=0
for name in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/$name" ]]; then
    echo "fuzz: no target named $name" >&2
    failed=1
    continue
  fi
  run_one "$name" &

  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
