#!/usr/bin/env bash
# Installs the Debian 12 packages tarnwick needs, by group:
#   scripts/install-deps.sh [GROUP...]
#   service  compiler, CMake and the libraries of the service
#   editor   the web editor's libraries (cpp-httplib, OpenSSL)
#   tests    GoogleTest, Python and the browser for the tests
#   package  what building the Debian packages needs besides the two above
#   checks   the packaging tests' tools (systemd-analyze, man, the schema
#            validator, lintian)
# Without a group: all of them. Safe to run again: installs only what is
# missing. Needs root (or sudo).
set -euo pipefail

declare -A groups=(
  [service]="build-essential cmake pkg-config g++
             libcurl4-openssl-dev libxml2-dev rapidjson-dev libfmt-dev libsystemd-dev ca-certificates"
  [editor]="libcpp-httplib-dev libssl-dev"
  # prometheus and python3-prometheus-client: promtool and the exposition
  # parser check the metrics file; npm fetches axe-core (below) for the
  # editor's accessibility check.
  [tests]="libgtest-dev libgmock-dev googletest zlib1g-dev python3 chromium chromium-driver python3-selenium
           prometheus python3-prometheus-client npm"
  # dpkg-shlibdeps for the dependencies on libraries, file for CPack to find
  # the binaries among the files.
  [package]="dpkg-dev file"
  [checks]="systemd man-db python3-jsonschema lintian"
)

wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
  wanted=(service editor tests package checks)
fi
packages=()
for group in "${wanted[@]}"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "install-deps.sh: unknown group '$group' (service, editor, tests, package, checks)" >&2
    exit 2
  fi
  # shellcheck disable=SC2206  # one package name per word
  packages+=(${groups[$group]})
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# axe-core, the accessibility rules the editor's browser tests run in the
# page; tests/editor/browser_test.py looks for it here. Only with the tests.
AXE_PREFIX=/usr/local/lib/tarnwick-test
if [[ " ${wanted[*]} " == *" tests "* ]] && [ ! -f "$AXE_PREFIX/node_modules/axe-core/axe.min.js" ]; then
  echo "installing: axe-core (npm)" >&2
  $SUDO mkdir -p "$AXE_PREFIX"
  $SUDO npm install --prefix "$AXE_PREFIX" --no-save --no-audit --no-fund --loglevel=error axe-core@4 >&2
fi
