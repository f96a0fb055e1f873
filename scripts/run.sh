#!/usr/bin/env bash
# Installs what is missing, builds if needed, and runs tarnwick.
#
# With a .env or a feeds file in the current directory (or FEEDS_FILE set),
# the service runs on that configuration. Otherwise it runs one dry pass over
# the example configuration, so a newcomer sees what it would post before
# configuring a webhook.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
# Only the service binary: the tests are scripts/test.sh's business.
"$repo/scripts/install-deps.sh" >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$repo/build" --target tarnwick -j "$(nproc)" >&2

if [ -f .env ] || [ -f feeds.json ] || [ -n "${FEEDS_FILE:-}" ]; then
  exec "$repo/build/tarnwick" "$@"
fi

echo "No .env or feeds.json here: one dry pass over examples/feeds.json (nothing is posted)." >&2
demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
FEEDS_FILE="$repo/examples/feeds.json" STATE_FILE="$demo/state.json" DRY_RUN=true RUN_ONCE=true \
  SEED_ON_FIRST_RUN=false "$repo/build/tarnwick" "$@"
