#!/usr/bin/env bash
# Proves from the system calls that new links are durable before their pages
# go out, and that concurrent shortenings share their fsyncs: runs
# snipwise-service under strace while wrk makes new links at CONNECTIONS
# (default 16) connections for DURATION seconds (default 2), then checks the
# trace. For every answer that names a short code, the WAL frame holding that
# code was written (pwrite64) and the fdatasync that followed it on the same
# thread had returned before the answer's sendmsg began. It prints one line,
#   commit_order answers=A links=L fdatasyncs=F
# and exits 1 when an answer came before its commit's fdatasync, or when F is
# not below L.
#
#   bench/service/commit_order.sh [SERVICE_OPTION...]
#
# BUILD_DIR as for bench_service.sh; needs strace, wrk and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$top/build}
duration=${DURATION:-2}
connections=${CONNECTIONS:-16}
service_bin=$build/service/snipwise-service
for tool in strace wrk python3; do
  command -v "$tool" >/dev/null || { echo "commit_order: $tool is missing" >&2; exit 1; }
done
[[ -x $service_bin ]] || { echo "commit_order: $service_bin is not built" >&2; exit 1; }

work=$(mktemp -d)
tracer=
cleanup() {
  if [[ -n $tracer ]]; then
    kill "$(ps -o pid= --ppid "$tracer")" "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

host=localhost:8808
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# -y names each descriptor's file, so the WAL's writes and syncs can be told
# from the others; -s holds a whole 4 KiB page and a whole answer.
strace -f -qq -y -s 131072 -e trace=pwrite64,fdatasync,fsync,sendmsg,sendto,writev -o "$work/trace" \
  "$service_bin" --listen "127.0.0.1:$port" --db "$work/links.db" --public-host "$host" \
  --create-limit 0 "$@" 2>"$work/service.log" &
tracer=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/service.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on" "$work/service.log" || { echo "commit_order: the service did not start" >&2; exit 1; }

wrk -t2 -c"$connections" -d"${duration}s" -H "Host: www.$host" -s "$here/new_urls.lua" \
  "http://127.0.0.1:$port/" -- order >"$work/wrk.txt"
# The service ends on SIGTERM; strace, which started it, then ends too.
kill -TERM "$(ps -o pid= --ppid "$tracer")"
wait "$tracer" || true
tracer=
# KEEP_TRACE=PATH keeps the trace for a look of one's own.
[[ -z ${KEEP_TRACE:-} ]] || cp "$work/trace" "$KEEP_TRACE"

python3 - "$work/trace" "$host" <<'PY'
import re, sys

trace_path, host = sys.argv[1], sys.argv[2]
call = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()")
string = re.compile(r'"((?:[^"\\]|\\.)*)"')
escapes = {"n": 10, "t": 9, "r": 13, "f": 12, "v": 11, "\\": 92, '"': 34}

def decode(text):
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1", "replace")
            i += 1
        elif text[i + 1] in escapes:
            out.append(escapes[text[i + 1]])
            i += 2
        else:
            digits = re.match(r"[0-7]{1,3}", text[i + 1:]).group(0)
            out.append(int(digits, 8) & 0xFF)
            i += 1 + len(digits)
    return bytes(out)

code_in_page = re.compile(r"HTTP/1\.1 200 .*?http://" + re.escape(host) + r"/([0-9A-Za-z]{7})")
alnum_run = re.compile(rb"[0-9A-Za-z]{7,}")

def codes_in(page):
    """Every 7-character run of code characters in a page: a code may sit
    right before or after other letters in a record."""
    found = set()
    for run in alnum_run.findall(page):
        found.update(run[i:i + 7].decode() for i in range(len(run) - 6))
    return found

unsynced = {}  # thread -> codes written to the WAL since its last fdatasync
syncing = {}  # thread -> those codes, while its fdatasync runs
synced_at = {}  # code -> trace line at which its commit's fdatasync returned
answers = []  # (trace line of the send, code)
syncs = 0
for number, line in enumerate(open(trace_path, encoding="latin-1")):
    match = call.match(line)
    if not match:
        continue
    thread, resumed, name = match.group(1), match.group(2), match.group(3)
    if name == "pwrite64" and "-wal>" in line.split(",", 1)[0]:
        page = string.search(line)
        if page:
            unsynced.setdefault(thread, set()).update(codes_in(decode(page.group(1))))
    elif (name or resumed) == "fdatasync":
        if name:
            if "-wal>" not in line.split(")", 1)[0]:
                continue
            syncs += 1
            syncing[thread] = unsynced.pop(thread, set())
        if "<unfinished ...>" in line:
            continue
        codes = syncing.pop(thread, set())
        if re.search(r"\) += 0$", line.rstrip()):
            for code in codes:
                synced_at.setdefault(code, number)
    elif name in ("sendmsg", "sendto", "writev"):
        page = code_in_page.search(line)
        if page:
            answers.append((number, page.group(1)))

late = [(n, code) for n, code in answers if synced_at.get(code, float("inf")) >= n]
links = len({code for _, code in answers})
print(f"commit_order answers={len(answers)} links={links} fdatasyncs={syncs}")
for n, code in late[:5]:
    print(f"commit_order: the page of {code} (trace line {n + 1}) went out before its commit's fdatasync",
          file=sys.stderr)
if not answers:
    print("commit_order: no answer with a short code was traced", file=sys.stderr)
if late or not answers or syncs >= links:
    if syncs >= links:
        print(f"commit_order: {syncs} fdatasyncs for {links} new links: no commit was shared",
              file=sys.stderr)
    sys.exit(1)
PY
