#!/usr/bin/env python3
"""Loopback server of the start-up benchmark: serves a 468 x 60 animated GIF
banner (three frames) at /banner.gif and a small page at any other path.
Prints its port on the first line of standard output, then serves until
killed.

    banner_server.py [GIF_OUT]   also writes the banner to GIF_OUT
"""

import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "banner"))
from make_gifs import gif  # noqa: E402  (the fixtures' own encoder)

WIDTH, HEIGHT = 468, 60
BANNER = gif(WIDTH, HEIGHT, [
    (50, [((x // 12) + (y // 6) + f) % 4 for y in range(HEIGHT) for x in range(WIDTH)])
    for f in range(3)], 0)
PAGE = b"<html><body><p>Bench</p></body></html>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body would wait for the client's delayed ACK (40 ms) and the benchmark
    # would measure that.
    disable_nagle_algorithm = True

    def do_GET(self):
        body, kind = (BANNER, "image/gif") if self.path == "/banner.gif" else (PAGE, "text/html")
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], "wb") as out:
            out.write(BANNER)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
