"""Time of one request through the Python module next to the C++ client.

    python3 bench/py_qel_bench.py --bench BUILD/bench/client_bench \
        --module-dir BUILD/py_qel [--iterations 30]

Starts one text server (client_bench --qel_serve), then measures for a
connected client send_message plus get_reply(id, 1) through the module, and
the same through the C++ QelClient (send, then polling get_reply) with
client_bench. Both are dominated by the client's fixed pauses (100 ms after
each send, 100 ms between polls); the difference is what the module adds.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(bench):
    for _ in range(5):
        port = free_port()
        out = tempfile.TemporaryFile()
        proc = subprocess.Popen([bench, "--qel_serve=%d" % port], stdin=subprocess.PIPE,
                                stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            out.seek(0)
            if b"READY %d" % port in out.read():
                return port, proc
            time.sleep(0.02)
        stop_server(proc)
    raise RuntimeError("the benchmark's text server did not start")


def stop_server(proc):
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def module_times(py_qel, port, iterations):
    cid = py_qel.new_client(port, "127.0.0.1")
    try:
        py_qel.send_message(cid, "warm-up")
        if py_qel.get_reply(cid, 10)[0] != 0:
            raise RuntimeError("no connection to the text server")
        times, failures = [], 0
        for _ in range(iterations):
            start = time.perf_counter()
            sent = py_qel.send_message(cid, "hello")
            status, _ = py_qel.get_reply(cid, 1)
            times.append((time.perf_counter() - start) * 1000.0)
            failures += sent != 0 or status != 0
        return times, failures
    finally:
        # A late answer ends the receiver's wait, so deleting is quick.
        py_qel.send_message(cid, "late:300:bye")
        py_qel.del_client(cid)


def cpp_times(bench, port, iterations):
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        subprocess.run([bench, "--qel_port=%d" % port,
                        "--benchmark_repetitions=1",
                        "--benchmark_out=%s" % result.name,
                        "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        data = json.load(open(result.name))
    run = data["benchmarks"][0]
    scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale, int(run.get("failures", 0)), run["iterations"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the client_bench program")
    parser.add_argument("--module-dir", required=True, help="the directory of the built py_qel module")
    parser.add_argument("--iterations", type=int, default=30)
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.module_dir))
    import py_qel

    port, server = start_server(args.bench)
    try:
        times, py_failures = module_times(py_qel, port, args.iterations)
        cpp_mean, cpp_failures, cpp_iterations = cpp_times(args.bench, port, args.iterations)
    finally:
        stop_server(server)

    py_mean = statistics.mean(times)
    print()
    print("send + get_reply(timeout 1) of a connected client, against one text server")
    print("%-34s %10s %10s %10s %9s" % ("", "mean ms", "min ms", "max ms", "failures"))
    print("%-34s %10.3f %10.3f %10.3f %9d" % ("py_qel module (%d requests)" % len(times),
                                             py_mean, min(times), max(times), py_failures))
    print("%-34s %10.3f %10s %10s %9d" % ("C++ QelClient (%d requests)" % cpp_iterations,
                                         cpp_mean, "", "", cpp_failures))
    print("module adds %.3f ms per request (target: below 1 ms)" % (py_mean - cpp_mean))
    return 0 if py_failures == 0 and cpp_failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
