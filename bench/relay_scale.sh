#!/usr/bin/env bash
# zephlark-relay at scale on loopback: one pair beside direct loopback TCP, 8 pairs beside 1,000
# pairs forwarding at once, 10,000 clients waiting at once; the relay's threads, RSS and CPU
# seconds per GB. The relay does not multicast, so plain loopback is safe.
#   bench/relay_scale.sh [BUILD_DIR]        (default build/release)
#   PEER_RELAY=/path/to/other/zephlark-relay bench/relay_scale.sh   also measures that relay in
#   the same run, e.g. one built from an earlier commit.
#   BYTES=2147483648 ROUNDS=3 RUN_SECONDS=5 PAIRS=1000 WAITING=10000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
for b in zephlark-relay relay_scale_bench; do
  [ -x "$build/bin/$b" ] || { echo "build $b first ($build/bin/$b)" >&2; exit 2; }
done
args=("$build/bin/zephlark-relay" --bytes "${BYTES:-2147483648}" --rounds "${ROUNDS:-3}"
  --seconds "${RUN_SECONDS:-5}" --pairs "${PAIRS:-1000}" --waiting "${WAITING:-10000}")
[ -n "${PEER_RELAY:-}" ] && args+=(--peer "$PEER_RELAY")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/relay_scale_bench" "${args[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
