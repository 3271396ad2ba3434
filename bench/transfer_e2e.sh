#!/usr/bin/env bash
# Whole transfers, end to end: `zephlark send` in one network namespace, `zephlark receive` in
# another, joined by veth pairs and a bridge, against the usual tools over the same path in the
# same run: `openssl s_server`/`s_client` (the TLS pipe limit, big file only), scp, rsync over ssh
# and tar piped through ssh (sshd runs inside the sender's namespace on a private port with
# throwaway keys). Every received tree is compared with its source. Prints seconds, MB/s, peak
# RSS of both sides and our ratio to each peer, then whether the targets are met.
#   bench/transfer_e2e.sh [--quick] [BUILD_DIR]   (default build/release; needs root)
#   --quick: the big file is 512 MiB instead of 2 GiB
#   ROUNDS=2 (best of ROUNDS for every row); DISCOVER=1: the receiver finds the sender by its
#   code over the LAN instead of being given the sender's address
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
netlab=$root/tests/support/netlab
rounds=${ROUNDS:-2}
limit=900  # seconds any one transfer may take
big_mib=2048
((quick)) && big_mib=512
[ -x "$bin" ] || { echo "build zephlark first ($bin)" >&2; exit 2; }
for tool in /usr/bin/time openssl ssh scp rsync /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool (apt-get install -y time openssh-server openssh-client rsync)" >&2
    exit 2
  }
done

lab=te$(($$ % 100000))
snd_ip=10.77.213.1
tmp=$(mktemp -d /tmp/zl-e2e.XXXXXX)
export NETLAB_OWNER=$$
cleanup() {
  "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$netlab" up "$lab"
"$netlab" seg "$lab" a
"$netlab" host "$lab" s a "$snd_ip/24"
"$netlab" host "$lab" r a 10.77.213.2/24

in_s() { "$netlab" exec "$lab" s "$@"; }
in_r() { "$netlab" exec "$lab" r "$@"; }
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

# ---- zephlark -------------------------------------------------------------------------------
mkdir -p "$tmp/home-s" "$tmp/home-r"
# Prints "seconds rss_sender rss_receiver" for one transfer of $1.
run_ours() {
  local set=$1 src=${set_path[$1]} out=$tmp/out
  rm -rf "$out" && mkdir -p "$out"
  local sout=$tmp/send.out rout=$tmp/recv.out
  in_s env HOME="$tmp/home-s" /usr/bin/time -v -o "$tmp/send.time" \
    "$bin" send "$src" </dev/null >"$sout" 2>&1 &
  local spid=$! code="" port=""
  for _ in $(seq 600); do
    code=$(sed -n 's/.*>>> \([0-9]\{6\}\) <<<.*/\1/p' "$sout" | head -1)
    [ -n "$code" ] && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$code" ] || { echo "sender showed no pairing code:" >&2; cat "$sout" >&2; return 1; }
  port=$(sed -n 's/.*Direct listener on port \([0-9]*\).*/\1/p' "$sout" | head -1)
  local addr=(--addr "$snd_ip${port:+:$port}")
  [ "${DISCOVER:-0}" = 1 ] && addr=()
  local t0 t1 rc=0
  t0=$(now)
  in_r timeout "$limit" env HOME="$tmp/home-r" /usr/bin/time -v -o "$tmp/recv.time" \
    "$bin" receive "$code" -o "$out" "${addr[@]}" </dev/null >"$rout" 2>&1 || rc=$?
  t1=$(now)
  if ((rc != 0)) || ! grep -q "Transfer complete!" "$rout"; then
    echo "zephlark receive failed (status $rc):" >&2
    tail -5 "$rout" >&2
    kill "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    return 1
  fi
  local src_rc=0
  for _ in $(seq 600); do kill -0 "$spid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$spid" 2>/dev/null && { echo "zephlark send still runs after the transfer" >&2; kill "$spid"; }
  wait "$spid" || src_rc=$?
  ((src_rc == 0)) || { echo "zephlark send exited $src_rc:" >&2; tail -5 "$sout" >&2; return 1; }
  verify "$src" "$out" || return 1
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}') $(rss_of "$tmp/send.time") $(rss_of "$tmp/recv.time")"
}

# ---- openssl TLS pipe (same certificate kind and suite as our links) ------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=bench -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
wait_port() {  # something listens on TCP port $1 in the sender namespace
  for _ in $(seq 200); do
    in_s ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# openssl-tls: s_client writes the file into the output directory, as our receiver does, and
# its size is checked; openssl-null: s_client writes to /dev/null, the bare TLS pipe.
run_tls() {
  local mode=$1 src=${set_path[big]} want=${set_bytes[big]} out=$tmp/out
  rm -rf "$out" && mkdir -p "$out"
  local sink=$out/$(basename "$src")
  [ "$mode" = null ] && sink=/dev/null
  local suite=(-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384)
  (cd "$(dirname "$src")" && exec "$netlab" exec "$lab" s /usr/bin/time -v -o "$tmp/ssl-s.time" \
    openssl s_server -accept 4433 -cert "$tmp/cert.pem" -key "$tmp/key.pem" -naccept 1 -quiet \
    -WWW "${suite[@]}" >/dev/null 2>"$tmp/s_server.err") &
  local spid=$!
  wait_port 4433 || { kill "$spid" 2>/dev/null; return 1; }
  local t0 t1
  t0=$(now)
  printf 'GET /%s HTTP/1.0\r\n\r\n' "$(basename "$src")" |
    in_r timeout "$limit" /usr/bin/time -v -o "$tmp/ssl-c.time" openssl s_client \
      -connect "$snd_ip:4433" -quiet "${suite[@]}" 2>/dev/null >"$sink"
  t1=$(now)
  wait "$spid" || true
  if [ "$mode" = file ]; then
    local got
    got=$(stat -c %s "$sink")
    ((got >= want)) || { echo "openssl delivered only $got of $want bytes" >&2; return 1; }
  fi
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}') $(rss_of "$tmp/ssl-s.time") $(rss_of "$tmp/ssl-c.time")"
}
run_tls_file() { run_tls file; }
run_tls_null() { run_tls null; }

# ---- ssh peers: sshd in the sender namespace, the client pulls from the receiver namespace ---
mkdir -p /run/sshd "$tmp/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/host" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/id" </dev/null
cp "$tmp/ssh/id.pub" "$tmp/ssh/authorized_keys"
cat >"$tmp/ssh/sshd_config" <<EOF
Port 2222
ListenAddress $snd_ip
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

# Runs the client command "$@" in the receiver namespace against a fresh sshd, whose peak RSS
# (sshd and its sessions) is the sender side. Prints "seconds rss_sender rss_receiver".
run_ssh() {
  local src=$1 out=$tmp/out
  shift
  rm -rf "$out" && mkdir -p "$out"
  rm -f "$tmp/ssh/sshd.pid"
  in_s /usr/bin/time -v -o "$tmp/sshd.time" /usr/sbin/sshd -D -f "$tmp/ssh/sshd_config" \
    2>"$tmp/sshd.err" &
  local tpid=$!
  wait_port 2222 || { kill "$tpid" 2>/dev/null; return 1; }
  local t0 t1 rc=0
  t0=$(now)
  in_r timeout "$limit" /usr/bin/time -v -o "$tmp/ssh-c.time" "$@" >/dev/null 2>"$tmp/ssh-c.err" || rc=$?
  t1=$(now)
  local dpid
  dpid=$(cat "$tmp/ssh/sshd.pid" 2>/dev/null || true)
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
  wait "$tpid" 2>/dev/null || true
  ((rc == 0)) || { echo "$1 failed (status $rc):" >&2; tail -3 "$tmp/ssh-c.err" >&2; return 1; }
  verify "$src" "$out" || return 1
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}') $(rss_of "$tmp/sshd.time") $(rss_of "$tmp/ssh-c.time")"
}
run_scp() {
  run_ssh "${set_path[$1]}" scp -q -r -F /dev/null -i "$tmp/ssh/id" -P 2222 -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    "$me@$snd_ip:${set_path[$1]}" "$tmp/out/"
}
run_rsync() {
  run_ssh "${set_path[$1]}" rsync -a -e "${ssh_cmd[*]}" "$me@$snd_ip:${set_path[$1]}" "$tmp/out/"
}
run_tar() {
  local src=${set_path[$1]}
  run_ssh "$src" sh -c "$(printf '%q ' "${ssh_cmd[@]}") $me@$snd_ip tar cf - -C $(dirname "$src") \
$(basename "$src") | tar xf - -C $tmp/out"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- runs -----------------------------------------------------------------------------------
declare -A res  # res[set/tool] = "seconds rss_send rss_recv": the fastest round, the largest RSS
# Rounds go over every row in turn, so a change in the machine's load falls on all tools alike.
measure() {  # set tool fn
  local line
  log "round $r, $1: $2"
  [ "${res[$1/$2]:-}" = FAIL ] && return 0
  if ! line=$("$3" "$1"); then
    res[$1/$2]=FAIL
  elif [ -z "${res[$1/$2]:-}" ]; then
    res[$1/$2]=$line
  else
    res[$1/$2]=$(echo "$line ${res[$1/$2]}" | awk '{
      t = ($1 < $4) ? $1 : $4; s = ($2 > $5) ? $2 : $5; r = ($3 > $6) ? $3 : $6
      print t, s, r }')
  fi
}
for ((r = 1; r <= rounds; r++)); do
  for s in big small mixed; do
    measure "$s" zephlark run_ours
    if [ "$s" = big ]; then
      measure "$s" openssl-tls run_tls_file
      measure "$s" openssl-null run_tls_null
    fi
    measure "$s" scp run_scp
    measure "$s" rsync-ssh run_rsync
    measure "$s" tar-ssh run_tar
  done
done

# ---- table ----------------------------------------------------------------------------------
printf '\n%-28s %-12s %9s %9s %11s %11s %12s\n' "data set" "tool" "seconds" "MB/s" \
  "RSS send" "RSS recv" "zephlark x"
for s in big small mixed; do
  ours=${res[$s/zephlark]}
  for p in zephlark openssl-tls openssl-null scp rsync-ssh tar-ssh; do
    [ -n "${res[$s/$p]+x}" ] || continue
    line=${res[$s/$p]}
    if [ "$line" = FAIL ]; then
      printf '%-28s %-12s %9s\n' "${set_label[$s]}" "$p" "FAILED"
      continue
    fi
    read -r sec rs rr <<<"$line"
    ratio="-"
    if [ "$p" != zephlark ] && [ "$ours" != FAIL ]; then
      ratio=$(awk -v o="${ours%% *}" -v p="$sec" 'BEGIN{printf "%.2f", p / o}')
    fi
    printf '%-28s %-12s %9.2f %9.1f %8.1f MiB %7.1f MiB %12s\n' "${set_label[$s]}" "$p" "$sec" \
      "$(awk -v b="${set_bytes[$s]}" -v t="$sec" 'BEGIN{print b / t / 1e6}')" \
      "$(awk -v k="$rs" 'BEGIN{print k / 1024}')" "$(awk -v k="$rr" 'BEGIN{print k / 1024}')" "$ratio"
  done
done
echo "(zephlark x: how many times faster zephlark is than that tool, peer seconds / ours;"
echo " openssl-tls writes the file like we do, openssl-null throws the bytes away;"
echo " RSS of the ssh tools: sshd with its session on the sending side, the client on the other)"
echo "load average at start: $load_start, at end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# ---- targets --------------------------------------------------------------------------------
secs() { local l=${res[$1]:-FAIL}; [ "$l" = FAIL ] && echo "" || echo "${l%% *}"; }
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "NOT met"; fi; }
echo
ob=$(secs big/zephlark)
for p in openssl-tls openssl-null; do
  tb=$(secs big/$p)
  if [ -n "$ob" ] && [ -n "$tb" ]; then
    r=$(awk -v o="$ob" -v t="$tb" 'BEGIN{printf "%.2f", t / o}')
    echo "big file vs TLS pipe ($p): $r of its rate (target >= 0.85): $(verdict "$(awk -v r="$r" 'BEGIN{print (r >= 0.85)}')")"
  else
    echo "big file vs TLS pipe ($p): no figure (a run failed)"
  fi
done
os=$(secs small/zephlark) rs=$(secs small/rsync-ssh) ts=$(secs small/tar-ssh)
if [ -n "$os" ] && [ -n "$rs" ] && [ -n "$ts" ]; then
  ok=$(awk -v o="$os" -v r="$rs" -v t="$ts" 'BEGIN{print (o < r && o < t)}')
  echo "10000 small files: ${os}s vs rsync ${rs}s, tar ${ts}s (target faster than both): $(verdict "$ok")"
else
  echo "10000 small files: no figure (a run failed)"
fi
maxrss=0
for s in big small mixed; do
  l=${res[$s/zephlark]}
  [ "$l" = FAIL ] && continue
  read -r _ a b <<<"$l"
  for k in $a $b; do ((k > maxrss)) && maxrss=$k; done
done
echo "peak RSS per side: $(awk -v k="$maxrss" 'BEGIN{printf "%.1f", k / 1024}') MiB (target < 64 MiB): $(verdict $((maxrss < 65536)))"
