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
cpu() { awk '{print $14 + $15}' "/proc/$relay/stat"; }  # user + system ticks of the relay
before=$(cpu)
"$build/bin/relay_bench" "$addr" "$bytes"
after=$(cpu)
# CPU time the relay spent per GB forwarded: a figure that holds on a busy machine too, where the
# wall-clock rates above are bounded by what the scheduler hands out.
awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v b="$bytes" \
  'BEGIN{s = t / hz; printf "relay CPU: %.2f s for %.2f GB = %.2f CPU-s/GB (%.1f GB/s per core)\n", s, b / 1e9, s / (b / 1e9), (s > 0) ? (b / 1e9) / s : 0}'
