#!/usr/bin/env bash
# Builds the Debian package from a release build of the service and the
# editor (no tests) in ./build-package, and prints its path. Extra CMake
# arguments pass through. Install it with: apt-get install ./build-package/tarnwick_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF "$@" >/dev/null
cmake --build "$build" --target tarnwick_installables -j "$(nproc)"
rm -f "$build"/tarnwick_*.deb
(cd "$build" && cpack -G DEB >&2)
if command -v lintian >/dev/null; then
  lintian "$build"/tarnwick_*.deb >&2 || true
fi
ls "$PWD/$build"/tarnwick_*.deb
