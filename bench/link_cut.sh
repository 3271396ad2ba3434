#!/usr/bin/env bash
# How soon each end of a transfer notices a link whose packets simply vanish (a pulled cable: no
# reset, no FIN) and hands over to the retry loop. Runs send and receive with --json in a
# namespace lab, drops every frame on the switch mid-transfer, and prints the time from the cut
# to each side's "retry" event.
#   bench/link_cut.sh [BUILD_DIR]   (default build/release; needs root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bin/zephlark
[ -x "$bin" ] || { echo "build zephlark first ($bin)" >&2; exit 2; }
nl=$root/tests/support/netlab
lab=cut$$
lab=${lab:0:10}
dir=$(mktemp -d)
export NETLAB_OWNER=$$
"$nl" up "$lab"
trap '"$nl" down "$lab"; rm -rf "$dir"' EXIT
"$nl" seg "$lab" a
"$nl" host "$lab" s a 10.77.9.2/24
"$nl" host "$lab" r a 10.77.9.3/24
mkdir -p "$dir/src" "$dir/out" "$dir/hs" "$dir/hr"
truncate -s 8G "$dir/src/big.bin"  # sparse: nothing to read from disk
# A slow link, so the transfer is still running when the cut comes.
"$nl" exec "$lab" s tc qdisc add dev eth0 root tbf rate 100mbit burst 64kb latency 50ms
HOME=$dir/hs "$nl" exec "$lab" s "$bin" send "$dir/src/big.bin" --json >"$dir/s.out" 2>/dev/null &
spid=$!
for _ in $(seq 100); do grep -q '"code"' "$dir/s.out" && break; sleep 0.2; done
code=$(grep -o '"code":"[0-9]*"' "$dir/s.out" | head -1 | grep -o '[0-9]\{6\}')
HOME=$dir/hr "$nl" exec "$lab" r "$bin" receive "$code" -o "$dir/out" --json >"$dir/r.out" 2>/dev/null &
rpid=$!
for _ in $(seq 200); do grep -q '"progress"' "$dir/r.out" && break; sleep 0.1; done
sleep 3
ip netns exec "$lab-sw" nft add table bridge cut
ip netns exec "$lab-sw" nft add chain bridge cut f '{ type filter hook forward priority 0; }'
ip netns exec "$lab-sw" nft add rule bridge cut f drop
cut=$(date +%s.%N)
noticed() { grep -q '"retry"\|"error"' "$1"; }
for _ in $(seq 2400); do
  noticed "$dir/s.out" && noticed "$dir/r.out" && break
  sleep 0.1
done
kill -INT "$spid" "$rpid" 2>/dev/null || true
wait 2>/dev/null || true
for side in s r; do
  t=$(grep -m1 -o '"event":"\(retry\|error\)","time":"[^"]*"' "$dir/$side.out" | sed 's/.*"time":"\([^"]*\)"/\1/')
  [ -n "$t" ] || { echo "$side: did not notice within 240 s"; continue; }
  awk -v a="$cut" -v b="$(date -d "$t" +%s.%N)" -v s="$side" \
    'BEGIN{printf "%s: link loss noticed %.1f s after the cut\n", (s == "s") ? "sender  " : "receiver", b - a}'
done
