#!/usr/bin/env bash
# Builds the Debian packages tarnwick (the service) and tarnwick-editor (the
# web editor) and prints their paths. Only what they hold is built, in
# release mode and without the tests, so only the build dependencies of the
# two programs are installed (no test stack, no browser). Debian's hardening
# flags apply (dpkg-buildflags with hardening=+all: stack protector,
# _FORTIFY_SOURCE, full RELRO with BIND_NOW, PIE).
#
# The build tree is ./build-package, or TARNWICK_PACKAGE_DIR; extra CMake
# arguments pass through. Install with:
#   apt-get install ./build-package/tarnwick_*.deb [./build-package/tarnwick-editor_*.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh service editor package
build=${TARNWICK_PACKAGE_DIR:-build-package}
export DEB_BUILD_MAINT_OPTIONS="hardening=+all${DEB_BUILD_MAINT_OPTIONS:+ $DEB_BUILD_MAINT_OPTIONS}"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF -DTARNWICK_EDITOR=ON \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@" >/dev/null
cmake --build "$build" --target tarnwick_installables -j "$(nproc)" >&2
rm -f "$build"/tarnwick_*.deb "$build"/tarnwick-editor_*.deb
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/tarnwick_*.deb "$build"/tarnwick-editor_*.deb)
if command -v lintian >/dev/null; then
  lintian "${debs[@]}" >&2 || true
fi
for deb in "${debs[@]}"; do
  echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
done
