#!/usr/bin/env bash
# Installs the Debian 12 packages tarnwick needs to build and test.
# Safe to run again: installs only what is missing. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  libcurl4-openssl-dev libxml2-dev rapidjson-dev libfmt-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest
  ca-certificates python3
  libcpp-httplib-dev libssl-dev
  chromium chromium-driver python3-selenium
  # the editor's accessibility check (axe-core, from the npm registry, below)
  npm
  # packaging and its tests: units, manual pages, the feeds-file schema, the .deb
  systemd man-db python3-jsonschema lintian dpkg-dev
  # the status record's metrics file: promtool and Python's exposition parser
  prometheus python3-prometheus-client
)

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
# page; tests/editor/browser_test.py looks for it here.
AXE_PREFIX=/usr/local/lib/tarnwick-test
if [ ! -f "$AXE_PREFIX/node_modules/axe-core/axe.min.js" ]; then
  echo "installing: axe-core (npm)" >&2
  $SUDO mkdir -p "$AXE_PREFIX"
  $SUDO npm install --prefix "$AXE_PREFIX" --no-save --no-audit --no-fund --loglevel=error axe-core@4 >&2
fi
