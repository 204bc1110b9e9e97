#!/usr/bin/env bash
# The main job: builds the project (installing what is missing), starts the
# example text server on its default port 52160 in the background, runs the
# example Python client against it on the client's defaults, and stops the
# server again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default

server=build/default/examples/text_server
"$server" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

# Wait (bounded) until the server listens before the client starts. The
# listening socket is looked up in /proc rather than probed with a connect,
# which the server would hold in its handshake.
for _ in $(seq 1 100); do
  if grep -qi ':CBC0 00000000:0000 0A' /proc/net/tcp /proc/net/tcp6 2>/dev/null; then break; fi
  sleep 0.1
done

PYTHONPATH="$PWD/build/default/py_qel${PYTHONPATH:+:$PYTHONPATH}" python3 examples/py_client.py
