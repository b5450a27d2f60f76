#!/usr/bin/env python3
"""Memory of snipwise-service under 1,000 hostile connections at once.

Each kind of connection sends a part of a request that stops just short of
its bound and then waits, so the service holds the most it ever holds for
it: a head of almost 32 KiB, a chunk-size line of almost 4 KiB, a trailer
section of almost 8 KiB, an API body of almost 64 KiB. The floor is the same
number of idle connections (connected, nothing sent) in the same run; the
figure is the resident memory each kind adds over the service at rest, per
connection and as a ratio to the floor.

    bench/service/hostile_connections.py [CONNECTIONS] [CSV_PATH]

BUILD_DIR (default build/ beside this repository's top) must hold
snipwise-service. Needs only Python 3.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("BUILD_DIR", os.path.join(TOP, "build"))
SERVICE = os.path.join(BUILD, "service", "snipwise-service")
COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
CSV = sys.argv[2] if len(sys.argv) > 2 else os.path.join(BUILD, "bench-hostile-connections.csv")

HOST = b"Host: localhost:8808\r\n"
CHUNKED = b"POST /anything HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
KINDS = [
    ("idle (floor)", b""),
    ("head, 32 KiB less 64 bytes", b"GET / HTTP/1.1\r\n" + HOST + b"X-Filler: "
     + b"f" * (32 * 1024 - 64 - 40)),
    ("chunk-size line, 4 KiB less 8", CHUNKED + b"1;" + b"e" * (4096 - 10)),
    ("chunk-size digits, 4 KiB less 8", CHUNKED + b"0" * (4096 - 8)),
    ("trailer section, 8 KiB less 8", CHUNKED + b"0\r\nX-T: " + b"t" * (8192 - 16)),
    ("API body, 64 KiB less 1", b"POST /rest/v3/short-urls HTTP/1.1\r\n" + HOST
     + b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n" + b"b" * 65535),
]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def start_service(folder):
    log = open(os.path.join(folder, "service.log"), "w+")
    process = subprocess.Popen(
        [SERVICE, "--listen", "127.0.0.1:0", "--db", os.path.join(folder, "links.db"),
         "--max-connections-per-client", "0"], stderr=log)
    for _ in range(400):
        log.seek(0)
        text = log.read()
        if "listening on 127.0.0.1:" in text:
            port = int(text.split("listening on 127.0.0.1:")[1].split(",")[0])
            return process, port
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("the service did not start: " + text)


def settle(pid):
    """Resident memory once it stops changing (the service reads what came)."""
    last = resident_kib(pid)
    for _ in range(20):
        time.sleep(0.1)
        now = resident_kib(pid)
        if now == last:
            return now
        last = now
    return last


def measure(kind, payload):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start_service(folder)
        try:
            time.sleep(0.2)
            before = settle(process.pid)
            sockets = []
            for _ in range(COUNT):
                connection = socket.create_connection(("127.0.0.1", port))
                if payload:
                    connection.sendall(payload)
                sockets.append(connection)
            after = settle(process.pid)
            # Still open: the service did not refuse these, they are within bounds.
            open_count = 0
            for connection in sockets:
                connection.setblocking(False)
                try:
                    open_count += 1 if connection.recv(1) else 0
                except BlockingIOError:
                    open_count += 1
                connection.close()
            return before, after, open_count
        finally:
            process.terminate()
            process.wait(10)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, COUNT + 256)), hard))
    if not os.access(SERVICE, os.X_OK):
        sys.exit(f"hostile_connections: {SERVICE} is not built (BUILD_DIR={BUILD})")
    rows = []
    for kind, payload in KINDS:
        before, after, still_open = measure(kind, payload)
        rows.append((kind, before, after, still_open))
    floor = max(1, rows[0][2] - rows[0][1])
    print(f"{COUNT} connections at once, resident memory of snipwise-service:")
    print(f"{'kind':34} {'at rest':>9} {'with them':>10} {'added':>9} {'per conn':>9}"
          f" {'x floor':>8} {'open':>5}")
    with open(CSV, "w") as out:
        out.write("kind,connections,rest_kib,with_kib,added_kib,kib_per_connection,"
                  "ratio_to_idle,still_open\n")
        for kind, before, after, still_open in rows:
            added = after - before
            print(f"{kind:34} {before:>7} K {after:>8} K {added:>7} K"
                  f" {added / COUNT:>7.1f} K {added / floor:>8.2f} {still_open:>5}")
            out.write(f"{kind},{COUNT},{before},{after},{added},{added / COUNT:.1f},"
                      f"{added / floor:.2f},{still_open}\n")
    print(f"written to {CSV}")


if __name__ == "__main__":
    main()
