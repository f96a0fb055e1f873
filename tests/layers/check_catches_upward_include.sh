#!/usr/bin/env bash
# The layer check must fail on a tree with an upward include and on a folder
# missing from the list, and pass on a clean tree.
set -euo pipefail
check="${1:?usage: check_catches_upward_include.sh CHECK_SCRIPT}"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/low" "$tree/high"
printf 'low\nhigh\n' > "$tree/layers.txt"
printf '#include "low/a.h"\n' > "$tree/high/b.h"
printf '#pragma once\n' > "$tree/low/a.h"
bash "$check" "$tree" >/dev/null || { echo "clean tree rejected"; exit 1; }
printf '#include "high/b.h"\n' > "$tree/low/a.cpp"
if bash "$check" "$tree" >/dev/null; then echo "upward include not caught"; exit 1; fi
rm "$tree/low/a.cpp"; mkdir "$tree/stray"
if bash "$check" "$tree" >/dev/null; then echo "unlisted folder not caught"; exit 1; fi
echo "the check catches upward includes and unlisted folders"
