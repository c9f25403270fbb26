#!/usr/bin/env bash
# A short local demonstration of `Ovicon run`: no QEV server is reachable from
# a fresh machine, so this starts the scripted QEV server of tests/support on
# loopback, writes a configuration for it into a temporary directory and runs
# the client until it has logged in, shown the client list and received a
# transmission; then it stops the client with SIGINT and ends with the
# client's exit code.
#
# Usage: demo.sh OVICON    (the path of the built program)
# With QEV_DEMO_IDLE_SECONDS=n it also measures the connected, idle client
# over n seconds (the benchmark of it is bench/ovicon_idle.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ovicon="$(realpath "${1:?usage: demo.sh path/to/Ovicon}")"
[ -x "$ovicon" ] || { echo "demo: $ovicon is not an executable" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ovicon-demo.XXXXXX")"
server_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "${QEV_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Waits for the text $1 in the file $3 while the process $4 runs, at most $2
# seconds: a loaded machine makes it come later, not fail.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$3" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] && kill -0 "$4" 2>/dev/null || return 1
    sleep 0.2
  done
}

echo "== Ovicon demonstration: a scripted QEV server on 127.0.0.1, files in $work"

# A voice-like sound in GSM 06.10 for the server to send.
sox -n -r 8000 -c 1 -e gsm-full-rate "$work/voice.wav" synth 2 sine 200-600 sine 800 tremolo 5 60 vol 0.5

# The server's steps for the client's connection: the login, the networks,
# a client list, a two-second transmission, then keep-alives.
keepalives=""
for _ in $(seq 1 600); do keepalives+=',{"op":"keepalive"},{"op":"sleep","ms":1000}'; done
script='{"probe":[],"connections":[[
{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["SEF","15"],["NT","Main"],["ID","17"]]},
{"op":"expect","match":"RX0","timeout":60},
{"op":"networks","names":["Main"]},
{"op":"clients3","clients":[
 {"status":"80","fields":[["8","17"],["2","DEMO1, Demo user"],["6","Oslo"],["5","NO"]]},
 {"status":"80","fields":[["8","42"],["2","R1ABC, Ivan"],["6","Moscow"],["5","RU"]]}]},
{"op":"sleep","ms":500},
{"op":"sound","packets":25,"index":2,"file":"'"$work"'/voice.wav","gap_ms":80},
{"op":"keepalive"}'"$keepalives"']]}'

python3 "$root/tests/support/qev_multi_server.py" --json "$script" --record "$work/server.rec" >"$work/server.out" &
server_pid=$!
wait_for "PORT " 300 "$work/server.out" "$server_pid" || { echo "demo: the scripted server did not start" >&2; exit 1; }
port="$(sed -n 's/^PORT //p' "$work/server.out" | head -n1)"

# Sound devices of ALSA's "null" plugin in a private ALSA configuration, so
# that the demonstration needs no sound card.
mkdir -p "$work/home"
printf 'pcm.qevdemonull {\n  type null\n}\n' >"$work/home/.asoundrc"

cat >"$work/demo.cfg" <<EOF
[Auth]
Callsign=DEMO1
OperatorName=Demo user
EMailAddress=demo@example.org
City=Oslo
Country=Norway
Password=demo-password
ClientType=PC
[Server]
ServerAddress=127.0.0.1
ServerPort=$port
[Manager]
DynamicPasswordMode=NO
[Audio]
InDevice=ALSA:qevdemonull
OutDevice=ALSA:qevdemonull
InSampleRate=8000
OutSampleRate=8000
[System]
WriteDir=$work
LogClientList=FULL
LogFile=$work/ovicon.log
CharsetName=UTF-8
EOF

echo "== Ovicon run $work/demo.cfg    (its log follows)"
started_at="$(date '+%F %T.%3N')"
HOME="$work/home" JACK_NO_START_SERVER=1 "$ovicon" run "$work/demo.cfg" &
client_pid=$!
# The log as it comes; tail ends once the client has ended.
tail -n +1 -F --pid="$client_pid" "$work/ovicon.log" 2>/dev/null &
tail_pid=$!
ok=1
wait_for ": RX is stopped" 300 "$work/ovicon.log" "$client_pid" || ok=0
idle="${QEV_DEMO_IDLE_SECONDS:-}"
if [ "$ok" = 1 ] && [ -n "$idle" ]; then
  # CPU time in clock ticks (user + system) of the client.
  ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$client_pid/stat"; }
  t0="$(ticks)"
  sleep "$idle"
  t1="$(ticks)"
  rss_kb="$(awk '/^VmRSS:/ { print $2 }' "/proc/$client_pid/status")"
  hwm_kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$client_pid/status")"
  logged_in="$(grep -m1 ': QEV protocol is initiated: ' "$work/ovicon.log" | cut -c1-23)"
  startup_ms="$(python3 -c 'import datetime,sys
f="%Y-%m-%d %H:%M:%S.%f"
a,b=(datetime.datetime.strptime(x,f) for x in sys.argv[1:])
print(int((b-a).total_seconds()*1000))' "$started_at" "$logged_in")"
  hz="$(getconf CLK_TCK)"
  bench="$(awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$idle" -v rss="$rss_kb" -v hwm="$hwm_kb" -v up="$startup_ms" \
    'BEGIN { printf "idle %d s: CPU %.3f%% of one core; RSS %.1f MB (peak %.1f MB); start to logged in: %d ms", s, 100 * d / hz / s, rss / 1024, hwm / 1024, up }')"
fi
kill -INT "$client_pid"
rc=0
wait "$client_pid" || rc=$?
client_pid=""
wait "$tail_pid" || true
if [ "$ok" = 0 ]; then
  echo "demo: no received transmission within 300 s" >&2
  [ "$rc" != 0 ] || rc=1
fi
[ -z "${bench:-}" ] || echo "== BENCH $bench"
echo "== Ovicon stopped with SIGINT; exit code $rc"
exit "$rc"
