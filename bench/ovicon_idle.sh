#!/usr/bin/env bash
# CPU of a connected, idle `Ovicon run`: logged in to the local scripted QEV
# server, which sends only a keep-alive a second. Measured from /proc over a
# window of SECONDS, once per sound setting: the run time of every thread
# from its schedstat (nanoseconds), beside the user + system time of stat,
# which the kernel samples at its tick and so overcharges a thread that
# wakes briefly on timers.
#   none  no sound devices configured (goal: at most 0.1 % of one core)
#   null  capture and playback on ALSA's null device at the default settings
#         (44100 Hz, factor 2); the null device keeps no time, so the engine
#         paces it at real time. With QEV_NULL_FLOOR set to the built
#         bench/floor/null_stream, a bare program that reads the null device at
#         real time and converts with the same resampler runs in the same
#         window (goal: the client at most 1.5 times that)
# Also the wakes a second (the threads' times on a core), the resident memory
# and the time from the start to "logged in". With QEV_WAKE_FLOOR set to the
# built bench/floor/wake_floor, a program that only wakes 25 times a second
# (an 80 ms period, as the idle client's audio engine and manager) runs in the
# same window, to show what bare wakes cost on this machine under its load.
#
# Usage: ovicon_idle.sh OVICON [SECONDS] [SETTING...]   (default: 30 none null)
# Prints one line per setting beginning "BENCH "; exits 1 when a goal is missed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ovicon="$(realpath "${1:?usage: ovicon_idle.sh path/to/Ovicon [seconds] [setting...]}")"
seconds="${2:-30}"
shift $(($# < 2 ? $# : 2))
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(none null)
goal_none=0.1
goal_null_ratio=1.5

work="$(mktemp -d "${TMPDIR:-/tmp}/ovicon-idle.XXXXXX")"
server_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the text $1 in the file $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$3" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# CPU clock ticks (user + system) of a process, or of one of its threads.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1"; }
# Run time in nanoseconds of a thread, and its times on a core.
run_ns() { awk '{ print $1 }' "$1/schedstat"; }
runs() { awk '{ print $3 }' "$1/schedstat"; }

# Login, networks, a client list, then a keep-alive a second for longer than
# every measurement takes.
keepalives=""
for _ in $(seq 1 $((seconds + 120))); do keepalives+=',{"op":"keepalive"},{"op":"sleep","ms":1000}'; done
script='{"probe":[],"connections":[[
{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["SEF","15"],["NT","Main"],["ID","17"]]},
{"op":"expect","match":"RX0","timeout":60},
{"op":"networks","names":["Main"]},
{"op":"clients3","clients":[
 {"status":"80","fields":[["8","17"],["2","BENCH1, Bench user"],["6","Oslo"],["5","NO"]]},
 {"status":"80","fields":[["8","42"],["2","R1ABC, Ivan"],["6","Moscow"],["5","RU"]]}]}'"$keepalives"']]}'

status=0
for setting in "${settings[@]}"; do
  case "$setting" in
    none) devices=$'InDevice=\nOutDevice='; what="no sound devices"; goal="goal: at most $goal_none %" ;;
    null) devices=$'InDevice=ALSA:qevbenchnull\nOutDevice=ALSA:qevbenchnull'
          what="ALSA null devices, 44100 Hz"
          if [ -n "${QEV_NULL_FLOOR:-}" ]; then goal="goal: at most $goal_null_ratio times a bare stream"
          else goal="no goal without QEV_NULL_FLOOR: reported"; fi ;;
    *) echo "ovicon_idle: unknown setting $setting" >&2; exit 2 ;;
  esac
  dir="$work/$setting"
  mkdir -p "$dir/home"
  printf 'pcm.qevbenchnull {\n  type null\n}\n' >"$dir/home/.asoundrc"

  python3 "$root/tests/support/qev_multi_server.py" --json "$script" --record "$dir/server.rec" >"$dir/server.out" &
  server_pid=$!
  wait_for "PORT " 20 "$dir/server.out" || { echo "ovicon_idle: the scripted server did not start" >&2; exit 1; }
  port="$(sed -n 's/^PORT //p' "$dir/server.out" | head -n1)"

  cat >"$dir/bench.cfg" <<EOF
[Auth]
Callsign=BENCH1
OperatorName=Bench user
EMailAddress=bench@example.org
City=Oslo
Country=Norway
Password=bench-password
ClientType=PC
[Server]
ServerAddress=127.0.0.1
ServerPort=$port
[Manager]
DynamicPasswordMode=NO
[Audio]
$devices
[System]
WriteDir=$dir
LogFile=$dir/ovicon.log
CharsetName=UTF-8
EOF

  started_at="$(date '+%F %T.%3N')"
  HOME="$dir/home" JACK_NO_START_SERVER=1 "$ovicon" run "$dir/bench.cfg" >"$dir/stdout" 2>&1 &
  client_pid=$!
  if ! wait_for ": QEV protocol is initiated: " 60 "$dir/ovicon.log"; then
    echo "ovicon_idle: $setting: not logged in within 60 s; log:" >&2
    cat "$dir/ovicon.log" >&2 || true
    exit 1
  fi
  # Let the start settle (the first keep-alives, the client list) first.
  sleep 2
  declare -A t0=() r0=()
  for t in /proc/$client_pid/task/*; do t0[${t##*/}]="$(run_ns "$t")"; r0[${t##*/}]="$(runs "$t")"; done
  p0="$(ticks "/proc/$client_pid/stat")"
  floor_pid=""
  if [ -n "${QEV_WAKE_FLOOR:-}" ]; then
    "$QEV_WAKE_FLOOR" 80 "$seconds" >"$dir/floor.out" &
    floor_pid=$!
  fi
  stream_pid=""
  if [ "$setting" = null ] && [ -n "${QEV_NULL_FLOOR:-}" ]; then
    HOME="$dir/home" "$QEV_NULL_FLOOR" qevbenchnull "$seconds" >"$dir/stream.out" 2>/dev/null &
    stream_pid=$!
  fi
  sleep "$seconds"
  p1="$(ticks "/proc/$client_pid/stat")"
  wakes=0
  for t in /proc/$client_pid/task/*; do wakes=$((wakes + $(runs "$t") - ${r0[${t##*/}]:-0})); done
  unset r0
  # Every thread's run time in the window, the busiest first.
  per_thread="$(for t in /proc/$client_pid/task/*; do
      tid=${t##*/}; echo "$(( $(run_ns "$t") - ${t0[$tid]:-0} )) $tid"; done | sort -rn)"
  unset t0
  run_total="$(awk '{ s += $1 } END { print s }' <<<"$per_thread")"
  busiest="$(head -n 4 <<<"$per_thread" | awk '{ printf "%s%s %.1f ms", (NR > 1 ? ", " : ""), $2, $1 / 1e6 }')"
  rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$client_pid/status")"
  logged_in="$(grep -m1 ': QEV protocol is initiated: ' "$dir/ovicon.log" | cut -c1-23)"
  startup_ms="$(python3 -c 'import datetime,sys
f="%Y-%m-%d %H:%M:%S.%f"
a,b=(datetime.datetime.strptime(x,f) for x in sys.argv[1:])
print(int((b-a).total_seconds()*1000))' "$started_at" "$logged_in")"
  kill -INT "$client_pid"
  wait "$client_pid" || true
  client_pid=""
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""

  cpu="$(awk -v ns="$run_total" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * ns / 1e9 / s }')"
  cpu_ticks="$(awk -v d="$((p1 - p0))" -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN { printf "%.3f", 100 * d / hz / s }')"
  verdict=""
  stream_cpu=""
  if [ -n "$stream_pid" ]; then
    wait "$stream_pid" || true
    read -r stream_cpu _ <"$dir/stream.out" || true
  fi
  if [ "$setting" = none ]; then
    if awk -v c="$cpu" -v g="$goal_none" 'BEGIN { exit !(c <= g) }'; then verdict="; met"; else verdict="; MISSED"; status=1; fi
  elif [ -n "$stream_cpu" ]; then
    ratio="$(awk -v c="$cpu" -v f="$stream_cpu" 'BEGIN { printf "%.2f", (f > 0 ? c / f : 0) }')"
    if awk -v c="$cpu" -v f="$stream_cpu" -v g="$goal_null_ratio" 'BEGIN { exit !(f > 0 && c <= g * f) }'; then
      verdict="; $ratio times the bare stream's $stream_cpu %; met"
    else
      verdict="; $ratio times the bare stream's $stream_cpu %; MISSED"
      status=1
    fi
  elif [ "$setting" = null ] && [ -n "${QEV_NULL_FLOOR:-}" ]; then
    verdict="; the bare stream did not run; MISSED"
    status=1
  fi
  echo "BENCH idle CPU, connected, $what, $seconds s: $cpu % of one core ($goal$verdict)"
  echo "      $(awk -v w="$wakes" -v s="$seconds" 'BEGIN { printf "%.1f", w / s }') wakes/s;" \
    "by the tick-sampled user + system time: $cpu_ticks %; busiest threads (tid run time): $busiest"
  if [ -n "$floor_pid" ]; then
    wait "$floor_pid" || true
    read -r floor_cpu floor_wakes <"$dir/floor.out" || true
    echo "      bare wakes on this machine in the same window: ${floor_cpu:-?} % of one core for ${floor_wakes:-?} wakes/s"
  fi
  echo "      RSS $((rss_kb / 1024)) MB; start to logged in $startup_ms ms"
done
exit "$status"
