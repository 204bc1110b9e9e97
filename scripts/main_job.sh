#!/usr/bin/env bash
# The main job: installs what a fresh Debian machine lacks, builds the example
# text server and the Python module (only those two; scripts/test.sh builds
# the rest), starts the server on its default port 52160, runs the example
# Python client against it on the client's defaults, and stops the server.
# Exits non-zero when the port is taken, when its own server does not come up
# or ends during the run, or when the client fails.
set -euo pipefail
cd "$(dirname "$0")/.."
port=52160
scripts/setup.sh default text_server py_qel

# True while some socket has $port as its local port (IPv4 or IPv6), in the
# TCP state given as /proc shows it ("0A" listening), or in any state. Looked
# up in /proc rather than probed with a connect, which a server would hold in
# its handshake.
port_in_state() {
  awk -v port=":$(printf '%04X' "$port")" -v state="${1:-}" \
      'FNR > 1 && (state == "" || $4 == state) && toupper(substr($2, length($2) - 4)) == port { found = 1 }
       END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

if port_in_state 0A; then
  echo "main_job: port $port is already taken by another program; stop it and run again" >&2
  exit 1
fi

server=build/default/examples/text_server
log="$(mktemp)"
# The server's lines go to the terminal and to $log, where the job looks for
# the line that says it listens.
"$server" > >(tee "$log") 2>&1 &
server_pid=$!

# True while the server process runs (an exited, not yet reaped child is a
# zombie: it does not count).
server_running() {
  local state
  state="$(awk '{ print $3 }' "/proc/$server_pid/stat" 2>/dev/null)" || return 1
  [[ -n "$state" && "$state" != Z ]]
}

stop_server() {
  if server_running; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      server_running || break
      sleep 0.1
    done
    if server_running; then
      echo "main_job: the text server did not stop within 15 s of SIGTERM; killing it" >&2
      kill -KILL "$server_pid" 2>/dev/null || true
    fi
  fi
  wait "$server_pid" 2>/dev/null || true
  rm -f "$log"
}
trap stop_server EXIT

# Wait (bounded) until this job's own server says that it listens, or ends.
for _ in $(seq 1 150); do
  grep -q "text_server listening on port $port" "$log" && break
  server_running || break
  sleep 0.1
done
if ! server_running; then
  server_status=0
  wait "$server_pid" || server_status=$?
  if grep -q "Address already in use" "$log" || port_in_state; then
    echo "main_job: port $port is taken: the text server could not listen on it (another program" \
         "listens on it, or a connection of the last minutes still holds it; see 'ss -tan')" >&2
  else
    echo "main_job: the text server ended at its start (exit status $server_status)" >&2
  fi
  exit 1
fi
if ! grep -q "text_server listening on port $port" "$log"; then
  echo "main_job: the text server did not report listening on port $port within 15 s" >&2
  exit 1
fi

status=0
PYTHONPATH="$PWD/build/default/py_qel${PYTHONPATH:+:$PYTHONPATH}" python3 examples/py_client.py || status=$?
if ! server_running; then
  echo "main_job: the text server ended during the run" >&2
  ((status != 0)) || status=1
fi
exit "$status"
