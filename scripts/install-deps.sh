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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
