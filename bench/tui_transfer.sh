#!/usr/bin/env bash
# One big file sent and received through the full-screen UI (two tmux terminals, keys typed as a
# user would) beside the same transfer through `zephlark send` / `zephlark receive`, in the same
# run, each host in its own network namespace. Prints the seconds of each, from the receiver's
# Enter (or the start of `receive`) until the received file has its final name (both ways watched
# the same cheap way, so that watching a screen does not steal the transfer's CPU), the UI's
# ratio, and the CPU seconds of both receivers: what the UI costs beyond the console is drawing.
#   bench/tui_transfer.sh [--quick] [BUILD_DIR]   (default build/release; needs root and tmux)
#   --quick: 512 MiB instead of 2 GiB; ROUNDS=2 (best of ROUNDS for each way)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
mib=2048
for arg in "$@"; do
  case "$arg" in
    --quick) mib=512 ;;
    -*) echo "usage: $0 [--quick] [BUILD_DIR]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
bin=$build/bin/zephlark
netlab=$root/tests/support/netlab
rounds=${ROUNDS:-2}
[ -x "$bin" ] || { echo "build zephlark first ($bin)" >&2; exit 2; }
command -v tmux >/dev/null && [ -x /usr/bin/time ] || { echo "needs tmux and /usr/bin/time" >&2; exit 2; }

lab=tt$(($$ % 100000))
tmp=$(mktemp -d /tmp/zl-tui.XXXXXX)
export NETLAB_OWNER=$$
cleanup() {
  for h in s r; do tmux -S "$tmp/tmux-$h" kill-server 2>/dev/null || true; done
  "$netlab" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$netlab" up "$lab"
"$netlab" seg "$lab" a
"$netlab" host "$lab" s a 10.77.214.1/24
"$netlab" host "$lab" r a 10.77.214.2/24
mkdir -p "$tmp/src" "$tmp/home-s" "$tmp/home-r"
echo "  generating $mib MiB" >&2
head -c $((mib << 20)) /dev/urandom >"$tmp/src/big.bin"

now() { date +%s.%N; }
# Waits until file $1 exists; prints the time then.
wait_file() {
  until [ -e "$1" ]; do sleep 0.05; done
  now
}
screen() { tmux -S "$tmp/tmux-$1" capture-pane -p -t 0; }
keys() { local h=$1; shift; tmux -S "$tmp/tmux-$h" send-keys -t 0 "$@"; }
wait_screen() { # host text timeout
  local end=$(($(date +%s) + $3))
  while (($(date +%s) < end)); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.02
  done
  echo "timed out waiting for '$2' on $1:" >&2
  screen "$1" >&2
  return 1
}

# A terminal in host $1, in directory $2, whose zephlark runs under /usr/bin/time -o $3.
terminal() {
  "$netlab" exec "$lab" "$1" sh -c "cd '$2' && HOME='$tmp/home-$1' tmux -S '$tmp/tmux-$1' -f /dev/null \
    new-session -d -x 120 -y 50 \"/usr/bin/time -f '%U %S' -o '$3' '$bin'; sleep 600\""
}

ui_round() {
  local out=$tmp/out-ui
  rm -rf "$out" && mkdir -p "$out"
  terminal s "$tmp" "$tmp/cpu-ui-s"
  terminal r "$out" "$tmp/cpu-ui-r"
  wait_screen s Exit 20 && wait_screen r Exit 20
  keys s s && wait_screen s Path: 10
  keys s -l "$tmp/src/big.bin" && keys s Enter
  wait_screen s "Waiting for receiver..." 30
  local code
  code=$(screen s | grep -oE 'Code: +[0-9]{6}' | grep -oE '[0-9]{6}')
  keys r r && wait_screen r Code: 10
  keys r -l "$code"
  local t0
  t0=$(now)
  keys r Enter
  local t1
  t1=$(wait_file "$out/big.bin")
  wait_screen r "Receive complete" 900
  keys r q && keys s q
  for _ in $(seq 100); do [ -s "$tmp/cpu-ui-r" ] && break; sleep 0.05; done
  cmp -s "$tmp/src/big.bin" "$out/big.bin" || { echo "UI transfer: received file differs" >&2; exit 1; }
  for h in s r; do tmux -S "$tmp/tmux-$h" kill-server 2>/dev/null || true; done
  echo "$(echo "$t1 - $t0" | bc) $(cat "$tmp/cpu-ui-r")"
  rm -f "$tmp/cpu-ui-r" "$tmp/cpu-ui-s"
}

console_round() {
  local out=$tmp/out-con
  rm -rf "$out" && mkdir -p "$out"
  "$netlab" exec "$lab" s env HOME="$tmp/home-s" "$bin" send "$tmp/src/big.bin" >"$tmp/send.log" 2>&1 &
  local spid=$!
  local code=""
  for _ in $(seq 400); do
    code=$(grep -oE '>>> [0-9]{6} <<<' "$tmp/send.log" | grep -oE '[0-9]{6}' || true)
    [ -n "$code" ] && break
    sleep 0.05
  done
  local t0 t1
  t0=$(now)
  "$netlab" exec "$lab" r env HOME="$tmp/home-r" /usr/bin/time -f '%U %S' -o "$tmp/cpu-con-r" \
    "$bin" receive "$code" -o "$out" >/dev/null 2>&1 &
  local rpid=$!
  t1=$(wait_file "$out/big.bin")
  wait "$rpid" || true
  wait "$spid" || true
  cmp -s "$tmp/src/big.bin" "$out/big.bin" || { echo "console transfer: received file differs" >&2; exit 1; }
  echo "$(echo "$t1 - $t0" | bc) $(cat "$tmp/cpu-con-r")"
}

best_ui="" best_con=""
for round in $(seq "$rounds"); do
  read -r con_s con_u con_k < <(console_round)
  read -r ui_s ui_u ui_k < <(ui_round)
  echo "  round $round: console ${con_s}s (cpu ${con_u}+${con_k}s), UI ${ui_s}s (cpu ${ui_u}+${ui_k}s)" >&2
  if [ -z "$best_con" ] || (($(echo "$con_s < ${best_con%% *}" | bc))); then best_con="$con_s $con_u $con_k"; fi
  if [ -z "$best_ui" ] || (($(echo "$ui_s < ${best_ui%% *}" | bc))); then best_ui="$ui_s $ui_u $ui_k"; fi
done
read -r con_s con_u con_k <<<"$best_con"
read -r ui_s ui_u ui_k <<<"$best_ui"
con_cpu=$(echo "$con_u + $con_k" | bc)
ui_cpu=$(echo "$ui_u + $ui_k" | bc)
printf '\n%s MiB, best of %d, load %s\n' "$mib" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-28s %8.2f s   receiver CPU %6.2f s\n' "zephlark receive (console)" "$con_s" "$con_cpu"
printf '  %-28s %8.2f s   receiver CPU %6.2f s\n' "zephlark full-screen UI" "$ui_s" "$ui_cpu"
printf '  UI time / console time: %.3f (target <= 1.03)\n' "$(echo "$ui_s / $con_s" | bc -l)"
printf '  UI CPU beyond console: %.2f s over %.2f s = %.2f %% of one core (target < 2 %%)\n' \
  "$(echo "$ui_cpu - $con_cpu" | bc)" "$ui_s" "$(echo "($ui_cpu - $con_cpu) * 100 / $ui_s" | bc -l)"
