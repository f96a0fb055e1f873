#!/usr/bin/env bash
# Build options that leave dependencies out: the project configures with
# them while those dependencies cannot be found, and leaves out what needs
# them. Usage: build_options_test.sh CMAKE SOURCE_DIR WORK_DIR
set -euo pipefail
cmake=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work/pkgconfig"

# pkg-config sees every module of this system but the editor's HTTP server
# library and OpenSSL; CMake's own search for OpenSSL is switched off.
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    case "$(basename "$pc")" in cpp-httplib.pc | openssl.pc | libssl.pc | libcrypto.pc) continue ;; esac
    [ -e "$work/pkgconfig/$(basename "$pc")" ] || ln -s "$pc" "$work/pkgconfig/"
  done
done
export PKG_CONFIG_LIBDIR="$work/pkgconfig" PKG_CONFIG_PATH=
no_editor_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
no_test_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)

failures=0
fail() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}
configure() {  # NAME CMAKE-ARGS...: configures into $work/NAME, output in $work/NAME.log
  local name=$1
  shift
  "$cmake" -S "$source" -B "$work/$name" "$@" >"$work/$name.log" 2>&1
}
has_target() {  # DIR TARGET
  local all
  all=$("$cmake" --build "$work/$1" --target help 2>/dev/null | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  grep -qx -- "$2" <<<"$all"
}

# The hiding works: with the editor on, configuring fails.
if configure editor-on "${no_editor_deps[@]}"; then
  fail editor-on "configured although cpp-httplib and OpenSSL were hidden"
fi

# The editor off, the tests on: the service and its tests, no editor.
if configure editor-off -DTARNWICK_EDITOR=OFF "${no_editor_deps[@]}"; then
  has_target editor-off tarnwick || fail editor-off "no target tarnwick"
  has_target editor-off tarnwick-editor && fail editor-off "a target tarnwick-editor"
  tests=$(cd "$work/editor-off" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
  grep -q "^e2e_" <<<"$tests" || fail editor-off "the service's tests are missing: $tests"
  grep -q "^editor_" <<<"$tests" && fail editor-off "editor tests registered"
else
  fail editor-off "did not configure: $(tail -5 "$work/editor-off.log")"
fi

# Both off: the service alone, without the editor's or the tests' tools.
if configure service-only -DTARNWICK_EDITOR=OFF -DTARNWICK_TESTS=OFF "${no_editor_deps[@]}" "${no_test_deps[@]}"; then
  has_target service-only tarnwick || fail service-only "no target tarnwick"
  has_target service-only tarnwick-editor && fail service-only "a target tarnwick-editor"
  [ -e "$work/service-only/CTestTestfile.cmake" ] && fail service-only "tests registered"
else
  fail service-only "did not configure: $(tail -5 "$work/service-only.log")"
fi

[ "$failures" -eq 0 ]
