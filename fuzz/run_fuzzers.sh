#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for a
# bounded time on a copy of its seed corpus; the libraries are instrumented
# too, so coverage guides the search into the readers. Each target has its
# seed folder under fuzz/corpus/<target> (the build refuses a target without
# one), so the folders name the targets.
#   bash fuzz/run_fuzzers.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQOV_FUZZ=ON -DQOV_SANITIZE=ON \
  -DQOV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C build-fuzz -j3 "${targets[@]}"

for t in "${targets[@]}"; do
  bin=$(find build-fuzz -type f -name "$t" | head -n1)
  if [ -z "$bin" ]; then
    echo "no fuzz binary for $t" >&2
    exit 1
  fi
  work="build-fuzz/corpus-work/$t"
  mkdir -p "$work"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  echo "== $t for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 "$work"
done
