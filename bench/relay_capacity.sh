#!/usr/bin/env bash
# What one zephlark-relay holds on this machine, on loopback: clients admitted per second, memory
# and descriptors per waiting client, idle pair and busy pair, the total rate of many pairs
# forwarding at once, and from those the pairs that fit in its descriptor limit, in a GiB and in
# its forwarding rate. The relay does not multicast, so plain loopback is safe.
#   bench/relay_capacity.sh [BUILD_DIR]        (default build/release)
#   CLIENTS=5000 PAIRS=2000 RUN_SECONDS=3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
for b in zephlark-relay relay_capacity_bench; do
  [ -x "$build/bin/$b" ] || { echo "build $b first ($build/bin/$b)" >&2; exit 2; }
done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/relay_capacity_bench" "$build/bin/zephlark-relay" --clients "${CLIENTS:-5000}" \
  --pairs "${PAIRS:-2000}" --seconds "${RUN_SECONDS:-3}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
