#!/usr/bin/env bash
# Runs the libFuzzer targets (fuzz/TARGET.cpp, listed in fuzz/fuzz.cmake)
# from their seed corpora in fuzz/corpus/TARGET, under ASan and UBSan.
#
#   scripts/fuzz.sh TARGET [SECONDS]  one target for SECONDS (default 300).
#       New interesting inputs land in build-fuzz/corpus-TARGET; copy the
#       ones worth keeping into fuzz/corpus/TARGET.
#   scripts/fuzz.sh --all [SECONDS]   every target for SECONDS each (default
#       30), as CI runs them. New inputs and any crash go to a temporary
#       directory outside the tree; a finding (crash, sanitizer report, leak,
#       timeout, memory blow-up) stops the run with status 1, printing the
#       report and where the input that caused it was kept.
#
# Installs clang-16 and its runtime libraries when they are missing.
set -euo pipefail
usage="usage: scripts/fuzz.sh TARGET [SECONDS] | scripts/fuzz.sh --all [SECONDS]"
target="${1:?$usage}"
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if ! command -v clang++-16 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null |
    grep -q 'install ok installed'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >&2
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DTARNWICK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Undefined behaviour is a finding like a memory error, not a line of noise.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# A single input that takes this long is a hang.
limits=(-timeout=10 -rss_limit_mb=2048)

if [ "$target" != "--all" ]; then
  seconds="${2:-300}"
  cmake --build build-fuzz --target "fuzz_${target}" -j "$(nproc)"
  mkdir -p "build-fuzz/corpus-${target}"
  exec "build-fuzz/fuzz_${target}" -max_total_time="${seconds}" "${limits[@]}" \
    "build-fuzz/corpus-${target}" "fuzz/corpus/${target}"
fi

seconds="${2:-30}"
mapfile -t targets < <(sed -n 's/^tarnwick_fuzz(\([a-z_0-9]*\) .*/\1/p' fuzz/fuzz.cmake)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets found in fuzz/fuzz.cmake" >&2; exit 1; }
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus-$t"
  echo "fuzzing $t for ${seconds}s" >&2
  # The first directory receives new inputs; the seed corpus is only read.
  # Crash inputs go to the work directory (artifact_prefix), not the tree.
  if "build-fuzz/fuzz_$t" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$work/corpus-$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$work/$t.log" | tr '\n' ' ' >&2 || true
    echo >&2
  else
    status=1
    echo "fuzz target $t found a fault:" >&2
    grep -v -E '^#[0-9]+' "$work/$t.log" | tail -n 60 >&2
    for a in "$work/$t-"*; do
      [ -e "$a" ] || continue
      echo "input kept at $a (first bytes below); replay: build-fuzz/fuzz_$t $a" >&2
      od -A d -c "$a" | head -n 8 >&2
    done
  fi
done
if [ "$status" -eq 0 ]; then
  rm -rf "$work"
else
  echo "fuzzing found faults; logs and inputs in $work" >&2
fi
exit "$status"
