#!/usr/bin/env bash
# Whole transfers, end to end: `zephlark send` and `zephlark receive` on one host over loopback
# inside a network namespace, against the usual tools over the same path in the same run: a socat
# TLS 1.3 pipe (AES-128-GCM, 1 MiB buffers; big file only), rsync over ssh, tar piped through ssh
# (sshd listens on loopback in the same namespace with throwaway keys) and a local `cp -a` of the
# trees; then zephlark-relay forwarding one pair against direct loopback TCP (relay_scale_bench).
# Every received copy is compared with its source. Prints for every row the median seconds of
# the rounds, MB/s, CPU seconds per GB of each end, the peak RSS of each end and our ratio to
# each peer, then whether the targets are met.
#   bench/transfer_e2e.sh [--quick] [BUILD_DIR]   (default build/release; needs root)
#   --quick: the big file is 512 MiB instead of 2 GiB (and the relay streams 512 MiB)
#   ROUNDS=3 (rows alternate within each round; the median round counts); DISCOVER=1: the
#   receiver finds the sender by its code instead of being given the sender's address
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
build=$root/build/release
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -*) echo "usage: $0 [--quick] [BUILD_DIR]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
bin=$build/bin/zephlark
relay=$build/bin/zephlark-relay
relay_bench=$build/bin/relay_scale_bench
netlab=$root/tests/support/netlab
rounds=${ROUNDS:-3}
limit=900  # seconds any one transfer may take
big_mib=2048
((quick)) && big_mib=512
[ -x "$bin" ] || { echo "build zephlark first ($bin)" >&2; exit 2; }
for tool in /usr/bin/time openssl socat ssh rsync tar cp /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool (apt-get install -y time openssl socat openssh-server openssh-client rsync)" >&2
    exit 2
  }
done

lab=te$(($$ % 100000))
tmp=$(mktemp -d /tmp/zl-e2e.XXXXXX)
export NETLAB_OWNER=$$
cleanup() {
  "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# One host: both ends meet on its loopback. Its LAN interface sees nobody else, so whatever the
# ends announce stays inside the lab.
"$netlab" up "$lab"
"$netlab" seg "$lab" a
"$netlab" host "$lab" h a 10.77.213.1/24

in_h() { "$netlab" exec "$lab" h "$@"; }
now() { date +%s.%N; }
log() { echo "  $*" >&2; }

# ---- data sets ------------------------------------------------------------------------------
data=$tmp/data
mkdir -p "$data"
log "generating data sets under $data"
mkdir -p "$data/big"
head -c $((big_mib << 20)) /dev/urandom >"$data/big/big.bin"
# n files of size bytes in dir: one random stream cut into pieces.
fill() {
  mkdir -p "$1"
  head -c $(($2 * $3)) /dev/urandom | split -b "$3" -d -a 4 - "$1/f"
}
for d in $(seq -w 0 99); do fill "$data/small/d$d" 100 4096; done
for d in $(seq -w 0 9); do fill "$data/mixed/big$d" 20 1048576; done
for d in $(seq -w 0 49); do fill "$data/mixed/small$d" 100 8192; done

declare -A set_path set_bytes set_label
set_path[big]=$data/big/big.bin
set_path[small]=$data/small
set_path[mixed]=$data/mixed
set_label[big]="1 file ${big_mib} MiB"
set_label[small]="10000 x 4 KiB"
set_label[mixed]="200 x 1 MiB + 5000 x 8 KiB"
set_bytes[big]=$((big_mib << 20))
set_bytes[small]=$((10000 * 4096))
set_bytes[mixed]=$((200 * 1048576 + 5000 * 8192))

# Peak RSS in KiB from a /usr/bin/time -v report.
rss_of() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1" 2>/dev/null || echo 0; }
# User + system CPU seconds from a /usr/bin/time -v report.
cpu_of() {
  awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.2f", u + s}' "$1" \
    2>/dev/null || echo 0
}
# One result line: "seconds cpu_send cpu_recv rss_send rss_recv" from the start and end times
# and the time reports of the sending and the receiving side.
result() {
  echo "$(awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", b - a}') $(cpu_of "$3") $(cpu_of "$4")" \
    "$(rss_of "$3") $(rss_of "$4")"
}

# The received copy of source $1 under output dir $2 is identical to the source.
verify() {
  local src=$1 out=$2 name
  name=$(basename "$src")
  if [ -f "$src" ]; then
    cmp -s "$src" "$out/$name" && return 0
  elif [ -d "$out/$name" ]; then
    diff -rq "$src" "$out/$name" >/dev/null && return 0
  fi
  echo "received copy of $src in $out differs from the source" >&2
  return 1
}

# An empty output directory, with the previous run's writes already on disk so that they do not
# slow down the next tool.
fresh_out() {
  rm -rf "$tmp/out" && mkdir -p "$tmp/out" && sync
}

# Ends process $1 and everything it started, children first (a tool runs under /usr/bin/time
# under `ip netns exec`, and ending only the top would leave the tool running).
kill_tree() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$c"; done
  kill "$1" 2>/dev/null || true
}

wait_port() {  # something listens on TCP port $1 in the lab host
  for _ in $(seq 200); do
    in_h ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# ---- zephlark -------------------------------------------------------------------------------
mkdir -p "$tmp/home-s" "$tmp/home-r"
run_ours() {
  local src=${set_path[$1]} out=$tmp/out
  fresh_out
  local sout=$tmp/send.out rout=$tmp/recv.out
  in_h env HOME="$tmp/home-s" /usr/bin/time -v -o "$tmp/send.time" \
    "$bin" send "$src" </dev/null >"$sout" 2>&1 &
  local spid=$! code="" port=""
  for _ in $(seq 600); do
    code=$(sed -n 's/.*>>> \([0-9]\{6\}\) <<<.*/\1/p' "$sout" | head -1)
    port=$(sed -n 's/.*Direct listener on port \([0-9]*\).*/\1/p' "$sout" | head -1)
    [ -n "$code" ] && [ -n "$port" ] && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$code" ] || [ -z "$port" ]; then
    echo "sender showed no pairing code or listener port:" >&2
    cat "$sout" >&2
    kill_tree "$spid"
    wait "$spid" 2>/dev/null || true
    return 1
  fi
  local addr=(--addr "127.0.0.1:$port")
  [ "${DISCOVER:-0}" = 1 ] && addr=()
  local t0 t1 rc=0
  t0=$(now)
  in_h timeout "$limit" env HOME="$tmp/home-r" /usr/bin/time -v -o "$tmp/recv.time" \
    "$bin" receive "$code" -o "$out" "${addr[@]}" </dev/null >"$rout" 2>&1 || rc=$?
  t1=$(now)
  if ((rc != 0)) || ! grep -q "Transfer complete!" "$rout"; then
    echo "zephlark receive failed (status $rc):" >&2
    tail -5 "$rout" >&2
    kill_tree "$spid"
    wait "$spid" 2>/dev/null || true
    return 1
  fi
  local src_rc=0
  for _ in $(seq 600); do kill -0 "$spid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$spid" 2>/dev/null; then
    echo "zephlark send still runs after the transfer" >&2
    kill_tree "$spid"
  fi
  wait "$spid" || src_rc=$?
  ((src_rc == 0)) || { echo "zephlark send exited $src_rc:" >&2; tail -5 "$sout" >&2; return 1; }
  verify "$src" "$out" || return 1
  result "$t0" "$t1" "$tmp/send.time" "$tmp/recv.time"
}

# ---- socat TLS pipe -------------------------------------------------------------------------
# The same certificate kind as our links. socat cannot choose TLS 1.3 suites itself, so both of
# its ends read an OpenSSL configuration that allows only TLS 1.3 with AES-128-GCM.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=bench -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cat >"$tmp/tls13.cnf" <<'EOF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_module
[ssl_module]
system_default = tls_defaults
[tls_defaults]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_GCM_SHA256
EOF
socat_port=4433
# The listening end reads the file and sends it; the connecting end writes it into the output
# directory, as our receiver does. Each end notes the suite it negotiated.
run_socat() {
  local src=${set_path[big]} out=$tmp/out
  fresh_out
  local sink
  sink=$out/$(basename "$src")
  in_h env OPENSSL_CONF="$tmp/tls13.cnf" /usr/bin/time -v -o "$tmp/socat-s.time" \
    socat -d -d -b 1048576 -u "OPEN:$src" \
    "OPENSSL-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,cert=$tmp/cert.pem,key=$tmp/key.pem,verify=0" \
    2>"$tmp/socat-s.err" &
  local spid=$!
  wait_port "$socat_port" || { kill_tree "$spid"; wait "$spid" 2>/dev/null; return 1; }
  local t0 t1 rc=0 src_rc=0
  t0=$(now)
  in_h timeout "$limit" env OPENSSL_CONF="$tmp/tls13.cnf" /usr/bin/time -v -o "$tmp/socat-r.time" \
    socat -d -d -b 1048576 -u "OPENSSL:127.0.0.1:$socat_port,verify=0" "CREATE:$sink" \
    2>"$tmp/socat-r.err" || rc=$?
  t1=$(now)
  ((rc == 0)) || kill_tree "$spid"  # the sending end would wait for a connection for ever
  wait "$spid" || src_rc=$?
  if ((rc != 0 || src_rc != 0)); then
    echo "socat failed (receiving end $rc, sending end $src_rc):" >&2
    tail -n 3 "$tmp/socat-r.err" "$tmp/socat-s.err" >&2
    return 1
  fi
  for f in "$tmp/socat-s.err" "$tmp/socat-r.err"; do
    sed -n 's/.*SSL \(proto version used:\|connection using\) \(.*\)/\2/p' "$f" | paste -sd' ' -
  done >>"$tmp/socat.suites"
  verify "$src" "$out" || return 1
  result "$t0" "$t1" "$tmp/socat-s.time" "$tmp/socat-r.time"
}

# ---- ssh peers: sshd on loopback, the client pulls into the output directory ----------------
mkdir -p /run/sshd "$tmp/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/host" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/id" </dev/null
cp "$tmp/ssh/id.pub" "$tmp/ssh/authorized_keys"
cat >"$tmp/ssh/sshd_config" <<EOF
Port 2222
ListenAddress 127.0.0.1
HostKey $tmp/ssh/host
AuthorizedKeysFile $tmp/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $tmp/ssh/sshd.pid
Subsystem sftp internal-sftp
EOF
ssh_cmd=(ssh -F /dev/null -i "$tmp/ssh/id" -p 2222 -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
me=$(id -un)

# Runs the client command "$@" against a fresh sshd. The sending side is sshd with its sessions
# (their CPU time reaches sshd's report once sshd has reaped them), the receiving side the client
# with whatever it starts.
run_ssh() {
  local src=$1
  shift
  fresh_out
  rm -f "$tmp/ssh/sshd.pid"
  in_h /usr/bin/time -v -o "$tmp/sshd.time" /usr/sbin/sshd -D -f "$tmp/ssh/sshd_config" \
    2>"$tmp/sshd.err" &
  local tpid=$!
  wait_port 2222 || { kill_tree "$tpid"; wait "$tpid" 2>/dev/null; return 1; }
  local t0 t1 rc=0
  t0=$(now)
  in_h timeout "$limit" /usr/bin/time -v -o "$tmp/ssh-c.time" "$@" >/dev/null 2>"$tmp/ssh-c.err" ||
    rc=$?
  t1=$(now)
  local dpid
  dpid=$(cat "$tmp/ssh/sshd.pid" 2>/dev/null || true)
  if [ -n "$dpid" ]; then
    for _ in $(seq 100); do
      [ -z "$(ps -o pid= --ppid "$dpid")" ] && break
      sleep 0.05
    done
    kill_tree "$dpid"
  else
    kill_tree "$tpid"
  fi
  wait "$tpid" 2>/dev/null || true
  ((rc == 0)) || { echo "$1 failed (status $rc):" >&2; tail -3 "$tmp/ssh-c.err" >&2; return 1; }
  verify "$src" "$tmp/out" || return 1
  result "$t0" "$t1" "$tmp/sshd.time" "$tmp/ssh-c.time"
}
run_rsync() {
  run_ssh "${set_path[$1]}" rsync -a -e "${ssh_cmd[*]}" "$me@127.0.0.1:${set_path[$1]}" "$tmp/out/"
}
run_tar() {
  local src=${set_path[$1]}
  run_ssh "$src" sh -c "$(printf '%q ' "${ssh_cmd[@]}") $me@127.0.0.1 tar cf - -C $(dirname "$src") \
$(basename "$src") | tar xf - -C $tmp/out"
}

# ---- local copy: no network, no TLS; one process does both sides ---------------------------
run_cp() {
  local src=${set_path[$1]} t0 t1
  fresh_out
  t0=$(now)
  /usr/bin/time -v -o "$tmp/cp.time" cp -a "$src" "$tmp/out/" || return 1
  t1=$(now)
  verify "$src" "$tmp/out" || return 1
  result "$t0" "$t1" "$tmp/cp.time" /dev/null
}

# ---- relay: one pair through zephlark-relay against direct loopback TCP ---------------------
# Prints "relay_GB/s direct_GB/s" and keeps the bench's single-pair line. Short many-pair runs
# (the figures here are the single pair's); --pairs must not be 8, the bench's other run. It
# runs inside the lab so that a relay it leaves behind ends with the lab.
relay_bytes=$((big_mib << 20))
run_relay() {
  if [ ! -x "$relay" ] || [ ! -x "$relay_bench" ]; then
    echo "build zephlark-relay and relay_scale_bench first" >&2
    return 1
  fi
  in_h "$relay_bench" "$relay" --bytes "$relay_bytes" --seconds 0.5 --pairs 16 --waiting 10 \
    >"$tmp/relay.out" 2>&1 || { tail -3 "$tmp/relay.out" >&2; return 1; }
  local direct single
  direct=$(sed -n 's/^direct loopback TCP: *\([0-9.]*\) GB\/s.*/\1/p' "$tmp/relay.out")
  single=$(sed -n 's/^single pair: *\([0-9.]*\) GB\/s.*/\1/p' "$tmp/relay.out" | head -1)
  if [ -z "$direct" ] || [ -z "$single" ]; then
    echo "relay_scale_bench printed no single-pair figure:" >&2
    cat "$tmp/relay.out" >&2
    return 1
  fi
  grep -m1 '^single pair:' "$tmp/relay.out" >>"$tmp/relay.lines"
  echo "$single $direct"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- runs -----------------------------------------------------------------------------------
# For every row, the figures of each round in order (one word per round), or FAIL.
declare -A secs_of cpus_of cpur_of rsss_of rssr_of
rows=()
# Rounds go over every row in turn, so a change in the machine's load falls on all tools alike.
measure() {  # set tool fn
  local k=$1/$2 line sec cs cr rs rr
  ((r == 1)) && rows+=("$k")
  log "round $r, $1: $2"
  [ "${secs_of[$k]:-}" = FAIL ] && return 0
  if ! line=$("$3" "$1"); then
    secs_of[$k]=FAIL
    return 0
  fi
  read -r sec cs cr rs rr <<<"$line"
  secs_of[$k]+="$sec "
  cpus_of[$k]+="$cs "
  cpur_of[$k]+="$cr "
  rsss_of[$k]+="$rs "
  rssr_of[$k]+="${rr:-0} "
}
relay_ratio=() relay_rate=() relay_direct=()
for ((r = 1; r <= rounds; r++)); do
  for s in big small mixed; do
    measure "$s" zephlark run_ours
    if [ "$s" = big ]; then
      measure "$s" socat-tls run_socat
      measure "$s" rsync-ssh run_rsync
    else
      measure "$s" rsync-ssh run_rsync
      measure "$s" tar-ssh run_tar
      measure "$s" cp-a run_cp
    fi
  done
  log "round $r: relay"
  if line=$(run_relay); then
    read -r a b <<<"$line"
    relay_rate+=("$a")
    relay_direct+=("$b")
    relay_ratio+=("$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", a / b}')")
  fi
done

# ---- figures --------------------------------------------------------------------------------
median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
  if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maxof() { echo "$@" | tr ' ' '\n' | grep . | sort -g | tail -1; }
# Median seconds of a row, empty when it failed or did not run.
secs() { local l=${secs_of[$1]:-FAIL}; [ "$l" = FAIL ] || median "$l"; }
# Median CPU seconds per GB of one end ($2: s or r) of a row.
cpu_gb() {
  local k=$1 l
  if [ "$2" = s ]; then l=${cpus_of[$k]:-}; else l=${cpur_of[$k]:-}; fi
  [ -n "$l" ] || return 0
  awk -v c="$(median "$l")" -v b="${set_bytes[${k%%/*}]}" 'BEGIN{printf "%.2f", c / (b / 1e9)}'
}
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k / 1024}'; }

printf '\n%-28s %-10s %8s %8s %9s %9s %9s %9s %10s\n' "data set" "tool" "seconds" "MB/s" \
  "CPU s/GB" "CPU s/GB" "RSS MiB" "RSS MiB" "zephlark"
printf '%-28s %-10s %8s %8s %9s %9s %9s %9s %10s\n' "" "" "(median)" "" "send" "recv" "send" \
  "recv" "x faster"
for k in "${rows[@]}"; do
  s=${k%%/*} p=${k#*/}
  if [ "${secs_of[$k]}" = FAIL ]; then
    printf '%-28s %-10s %8s\n' "${set_label[$s]}" "$p" "FAILED"
    continue
  fi
  sec=$(secs "$k") ours=$(secs "$s/zephlark")
  ratio="-"
  [ "$p" != zephlark ] && [ -n "$ours" ] && ratio=$(awk -v o="$ours" -v p="$sec" 'BEGIN{printf "%.2f", p / o}')
  cs=$(cpu_gb "$k" s) cr=$(cpu_gb "$k" r) rs=$(mib "$(maxof "${rsss_of[$k]}")")
  rr=$(mib "$(maxof "${rssr_of[$k]}")")
  [ "$p" = cp-a ] && cr="-" && rr="-"
  printf '%-28s %-10s %8.2f %8.1f %9s %9s %9s %9s %10s\n' "${set_label[$s]}" "$p" "$sec" \
    "$(awk -v b="${set_bytes[$s]}" -v t="$sec" 'BEGIN{print b / t / 1e6}')" "$cs" "$cr" "$rs" "$rr" \
    "$ratio"
done
relay_median=""
if ((${#relay_ratio[@]})); then
  relay_median=$(median "${relay_ratio[*]}")
  printf '%-28s %.2f GB/s through zephlark-relay vs %.2f GB/s direct loopback TCP: %.2f of direct\n' \
    "relay forwarding, loopback" "$(median "${relay_rate[*]}")" "$(median "${relay_direct[*]}")" \
    "$relay_median"
  echo "  relay_scale_bench, last round: $(tail -1 "$tmp/relay.lines")"
else
  printf '%-28s FAILED\n' "relay forwarding, loopback"
fi
echo "(medians of $rounds rounds; zephlark x faster: peer seconds / ours; CPU s/GB: user + system"
echo " CPU seconds per GB of data of each end; ssh tools: sshd with its sessions is the sending"
echo " side, the client the receiving one; cp-a: one process, no network, no TLS, shown as the"
echo " sending side; relay: one pair, median of the rounds' ratios)"
if [ -s "$tmp/socat.suites" ]; then
  echo "socat negotiated (both ends, every round): $(sort -u "$tmp/socat.suites" | paste -sd, -)"
fi
echo "load average at start: $load_start, at end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# ---- targets --------------------------------------------------------------------------------
# One table row per target, ready to paste: data, ours, the peer and its figure, the ratio, the
# target and whether it is met.
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "NOT met"; fi; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
nofig() { row "$1" "-" "$2" "no figure (a run failed)" "$3" "NOT met"; }
# data label, our row, the peer's row, the peer's name, the target factor: ours is that many
# times faster than the peer (peer seconds / ours).
faster() {
  local o t
  o=$(secs "$2") t=$(secs "$3")
  if [ -z "$o" ] || [ -z "$t" ]; then nofig "$1" "$4" "≥ $5"; return; fi
  row "$1" "$(printf '%.2f s' "$o")" "$4: $(printf '%.2f s' "$t")" \
    "$(awk -v o="$o" -v t="$t" 'BEGIN{printf "%.2f", t / o}')" "≥ $5" \
    "$(verdict "$(awk -v o="$o" -v t="$t" -v w="$5" 'BEGIN{print (t / o >= w)}')")"
}
big_label="1 file of ${big_mib} MiB"
((big_mib % 1024 == 0)) && big_label="1 file of $((big_mib / 1024)) GiB"
small_label="10,000 × 4 KiB in 100 dirs"
mixed_label="200 × 1 MiB + 5,000 × 8 KiB"
echo
echo "targets (medians of $rounds rounds in this run)"
echo
row "data" "zephlark" "peer" "ratio" "target" "verdict"
row "---" "---" "---" "---" "---" "---"
faster "$big_label" big/zephlark big/socat-tls \
  "socat TLS 1.3 AES-128-GCM pipe with 1 MiB buffers" 1.25
faster "$big_label" big/zephlark big/rsync-ssh "rsync over ssh" 2.5
faster "$small_label" small/zephlark small/tar-ssh "tar piped through ssh" 5
o=$(secs small/zephlark) c=$(secs small/cp-a)
if [ -n "$o" ] && [ -n "$c" ]; then
  row "$small_label" "$(printf '%.2f s' "$o")" "local cp -a: $(printf '%.2f s' "$c")" \
    "$(awk -v o="$o" -v c="$c" 'BEGIN{printf "%.2f × its time", o / c}')" "≤ 1.3 × its time" \
    "$(verdict "$(awk -v o="$o" -v c="$c" 'BEGIN{print (o <= 1.3 * c)}')")"
else
  nofig "$small_label" "local cp -a" "≤ 1.3 × its time"
fi
faster "$mixed_label" mixed/zephlark mixed/tar-ssh "tar piped through ssh" 4
if [ -n "$relay_median" ]; then
  row "relay forwarding, loopback" "$(printf '%.2f GB/s' "$(median "${relay_rate[*]}")")" \
    "direct loopback TCP: $(printf '%.2f GB/s' "$(median "${relay_direct[*]}")")" \
    "$(printf '%.2f' "$relay_median")" "≥ 0.8" "$(verdict "$(awk -v r="$relay_median" 'BEGIN{print (r >= 0.8)}')")"
else
  nofig "relay forwarding, loopback" "direct loopback TCP" "≥ 0.8"
fi
# Either of our ends against the busier end of the TLS pipe, on the big file.
sock_s=$(cpu_gb big/socat-tls s) sock_r=$(cpu_gb big/socat-tls r)
for end in s r; do
  name="CPU s/GB of our sender, big file"
  [ "$end" = r ] && name="CPU s/GB of our receiver, big file"
  ours=$(cpu_gb big/zephlark "$end")
  if [ -n "$ours" ] && [ -n "$sock_s" ] && [ -n "$sock_r" ]; then
    busier=$(awk -v a="$sock_s" -v b="$sock_r" 'BEGIN{printf "%.2f", (a > b) ? a : b}')
    row "$name" "$ours" "socat, sender $sock_s, receiver $sock_r" \
      "$(awk -v o="$ours" -v l="$busier" 'BEGIN{printf "%.2f of the busier end", o / l}')" \
      "≤ the busier end" "$(verdict "$(awk -v o="$ours" -v l="$busier" 'BEGIN{print (o <= l)}')")"
  else
    nofig "$name" "socat" "≤ the busier end"
  fi
done
maxs=0 maxr=0
for s in big small mixed; do
  [ "${secs_of[$s/zephlark]:-FAIL}" = FAIL ] && continue
  a=$(maxof "${rsss_of[$s/zephlark]}") b=$(maxof "${rssr_of[$s/zephlark]}")
  if ((a > maxs)); then maxs=$a; fi
  if ((b > maxr)); then maxr=$b; fi
done
row "peak RSS of our ends, all sets" "sender $(mib "$maxs") MiB, receiver $(mib "$maxr") MiB" "-" \
  "-" "< 64 MiB per side" "$(verdict $((maxs > 0 && maxr > 0 && maxs < 65536 && maxr < 65536)))"
