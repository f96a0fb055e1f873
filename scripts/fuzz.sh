#!/usr/bin/env bash
# Runs one libFuzzer target (fuzz/TARGET.cpp) for SECONDS (default 300),
# starting from its seed corpus. New interesting inputs land in
# build-fuzz/corpus-TARGET; copy the ones worth keeping into fuzz/corpus/TARGET.
set -euo pipefail
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}"
seconds="${2:-300}"
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if ! command -v clang++-16 >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >&2
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DTARNWICK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "fuzz_${target}" -j "$(nproc)"
mkdir -p "build-fuzz/corpus-${target}"
exec "build-fuzz/fuzz_${target}" -max_total_time="${seconds}" -rss_limit_mb=2048 \
  "build-fuzz/corpus-${target}" "fuzz/corpus/${target}"
