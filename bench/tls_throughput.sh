#!/usr/bin/env bash
# TLS stream throughput between two network namespaces joined by veth pairs and a bridge: our
# link (DirectListener sending, DirectConnect receiving, as sender and receiver do) against
# `openssl s_server -WWW` serving a file of the same size to `openssl s_client`, with the same
# certificate and suite over the same path, in one run, best of ROUNDS each.
#   bench/tls_throughput.sh [BUILD_DIR]     (default build/release; needs root for namespaces)
#   BYTES=2147483648 ROUNDS=3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bin/tls_stream_bench
netlab=$root/tests/support/netlab
bytes=${BYTES:-2147483648}
rounds=${ROUNDS:-3}
[ -x "$bin" ] || { echo "build tls_stream_bench first ($bin)" >&2; exit 2; }

lab=tb$(($$ % 100000))
tmp=$(mktemp -d)
export NETLAB_OWNER=$$
cleanup() {
  "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
"$netlab" up "$lab"
"$netlab" seg "$lab" a
"$netlab" host "$lab" s a 10.77.200.1/24
"$netlab" host "$lab" r a 10.77.200.2/24
"$bin" cert "$tmp"
truncate -s "$bytes" "$tmp/payload"  # sparse: served from the page cache, no disk reads

now() { date +%s.%N; }
wait_port() {  # wait until something listens on port $1 in the sender namespace
  for _ in $(seq 100); do
    "$netlab" exec "$lab" s ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

ours() {
  "$netlab" exec "$lab" s "$bin" server "$tmp" 23000 "$bytes" >"$tmp/server.out" &
  local spid=$!
  wait_port 23000
  local t0 t1
  t0=$(now)
  "$netlab" exec "$lab" r "$bin" client "$tmp" 10.77.200.1:23000 >"$tmp/client.out"
  t1=$(now)
  wait "$spid"
  echo "$t0 $t1" | awk -v b="$bytes" '{printf "%.1f", b / ($2 - $1) / 1e6}'
}

peer() {
  local opts=(-tls1_3 -ciphersuites "$1")
  [ "$2" = TLSv1.2 ] && opts=(-tls1_2 -cipher "$1")
  (cd "$tmp" && exec "$netlab" exec "$lab" s openssl s_server -accept 4433 -cert cert.pem \
    -key key.pem -naccept 1 -quiet -WWW "${opts[@]}" >/dev/null 2>"$tmp/s_server.err") &
  local spid=$!
  wait_port 4433
  local t0 t1 got
  t0=$(now)
  got=$(printf 'GET /payload HTTP/1.0\r\n\r\n' |
    "$netlab" exec "$lab" r openssl s_client -connect 10.77.200.1:4433 -quiet "${opts[@]}" 2>/dev/null |
    wc -c)
  t1=$(now)
  wait "$spid" || true
  ((got >= bytes)) || { echo "openssl delivered only $got bytes" >&2; return 1; }
  echo "$t0 $t1" | awk -v b="$bytes" '{printf "%.1f", b / ($2 - $1) / 1e6}'
}

best_ours=0 best_peer=0 suite=""
for ((i = 1; i <= rounds; i++)); do
  o=$(ours)
  suite=$(awk '{print $1, $2}' "$tmp/client.out")
  p=$(peer "$(echo "$suite" | awk '{print $2}')" "$(echo "$suite" | awk '{print $1}')")
  echo "round $i: zephlark link $o MB/s, openssl s_server/s_client $p MB/s"
  best_ours=$(awk -v a="$best_ours" -v b="$o" 'BEGIN{print (b > a) ? b : a}')
  best_peer=$(awk -v a="$best_peer" -v b="$p" 'BEGIN{print (b > a) ? b : a}')
done
echo "suite: $suite, $bytes bytes per run, veth + bridge between two namespaces"
echo "best: zephlark link $best_ours MB/s, openssl $best_peer MB/s"
awk -v a="$best_ours" -v b="$best_peer" \
  'BEGIN{r = a / b; printf "ratio zephlark/openssl: %.2f (target >= 0.90: %s)\n", r, (r >= 0.9) ? "met" : "NOT met"}'
