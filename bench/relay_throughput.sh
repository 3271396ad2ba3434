#!/usr/bin/env bash
# Relay forwarding throughput on loopback: two clients paired by zephlark-relay, beside a direct
# loopback TCP stream measured the same way in the same run. Target: at least 1 GB/s.
#   bench/relay_throughput.sh [BUILD_DIR]   (default build/release)   BYTES=4294967296
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bytes=${BYTES:-4294967296}
for b in zephlark-relay relay_bench; do
  [ -x "$build/bin/$b" ] || { echo "build $b first ($build/bin/$b)" >&2; exit 2; }
done

out=$(mktemp)
"$build/bin/zephlark-relay" --listen 127.0.0.1:0 >"$out" 2>/dev/null &
relay=$!
trap 'kill -TERM "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$out" && break; sleep 0.05; done
addr=$(sed -n 's/^listening on //p' "$out")
[ -n "$addr" ] || { echo "relay did not start" >&2; exit 1; }
"$build/bin/relay_bench" "$addr" "$bytes"
