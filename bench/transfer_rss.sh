#!/bin/sh
# Peak memory of each end while one large file moves between them over loopback TCP, measured
# with /usr/bin/time -v, beside `cp` of the same file in the same run for the throughput figure.
#
#   bench/transfer_rss.sh <build-dir> [size-MiB]     (default 2048; target: each end < 64 MiB)
set -eu
build=${1:?build dir}
size=${2:-2048}
bin="$build/bin/transfer_rss_bench"
work=$(mktemp -d /tmp/zl-transfer-rss-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

echo "making a ${size} MiB file ..."
head -c "$((size * 1048576))" /dev/urandom > "$work/big.bin"
mkdir -p "$work/out"

/usr/bin/time -v -o "$work/recv.time" "$bin" receive "$work/out" > "$work/recv.out" &
recv_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^port //p' "$work/recv.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "receiver did not start"; kill "$recv_pid"; exit 1; }
/usr/bin/time -v -o "$work/send.time" "$bin" send "$work/big.bin" "$port"
wait "$recv_pid"
cat "$work/recv.out" | grep -v '^port'
cmp "$work/big.bin" "$work/out/big.bin" && echo "received file identical"

start=$(date +%s.%N)
cp "$work/big.bin" "$work/copy.bin" && sync "$work/copy.bin"
end=$(date +%s.%N)
echo "cp + sync of the same file: $(echo "$start $end $size" | awk '{printf "%.2f s, %.1f MiB/s", $2-$1, $3/($2-$1)}')"

rss() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
send_kb=$(rss "$work/send.time")
recv_kb=$(rss "$work/recv.time")
echo "peak RSS sender:   $((send_kb / 1024)) MiB (limit 64 MiB)"
echo "peak RSS receiver: $((recv_kb / 1024)) MiB (limit 64 MiB)"
[ "$send_kb" -lt 65536 ] && [ "$recv_kb" -lt 65536 ] && echo "both ends under 64 MiB"
