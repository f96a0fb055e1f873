#!/usr/bin/env bash
# Fails when a file under src/ includes a project header from a folder that
# stands above its own in src/layers.txt, or when a folder of src/ is missing
# from that list.
set -euo pipefail
src="${1:?usage: check_layers.sh SRC_DIR}"
declare -A rank
n=0
while read -r line; do
  line="${line%%#*}"; line="${line//[[:space:]]/}"
  [ -z "$line" ] && continue
  rank[$line]=$n; n=$((n + 1))
done < "$src/layers.txt"

status=0
for dir in "$src"/*/; do
  name="$(basename "$dir")"
  if [ -z "${rank[$name]+x}" ]; then
    echo "src/$name is not listed in src/layers.txt"; status=1
  fi
done

while IFS= read -r file; do
  rel="${file#"$src"/}"
  if [[ "$rel" == */* ]]; then
    own="${rel%%/*}"; own_rank="${rank[$own]:-}"
    [ -z "$own_rank" ] && continue
  else
    own_rank=$n  # files directly in src/ (main.cpp) stand on top
  fi
  while IFS= read -r inc; do
    folder="${inc%%/*}"
    [ -z "${rank[$folder]+x}" ] && continue
    if [ "${rank[$folder]}" -gt "$own_rank" ]; then
      echo "src/$rel includes \"$inc\" from a higher layer"; status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ $status -eq 0 ] && echo "layers: every include points down or sideways"
exit $status
