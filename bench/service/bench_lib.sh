# Helpers of the service's benchmark scripts, sourced by them.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing answers on port $1" >&2
  return 1
}

# Requests/sec, p50 and p99 in milliseconds from wrk --latency output.
wrk_figures() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.1f} {p50:.3f} {p99:.3f} {errors.group(1) if errors else 0}")
PY
}

# Prints the figures as a table and writes them as CSV to $1. Stdin: Python
# that sets `rows`, each (figure, value, floor or None, budget, pass or None).
figure_table() {
  {
    echo "import csv, sys"
    cat
    cat <<'PY'
header = ("figure", "value", "floor", "ratio", "budget", "pass")
table = []
for figure, value, floor, budget, ok in rows:
    ratio = f"{value / floor:.2f}" if floor else "-"
    table.append((figure, f"{value:.3f}" if value < 100 else f"{value:.0f}",
                  "-" if floor is None else (f"{floor:.3f}" if floor < 100 else f"{floor:.0f}"),
                  ratio, budget, "-" if ok is None else ("yes" if ok else "NO")))
widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
for r in [header] + table:
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
with open(sys.argv[1], "w", newline="") as out:
    writer = csv.writer(out)
    writer.writerow(header)
    writer.writerows(table)
print(f"CSV: {sys.argv[1]}", file=sys.stderr)
PY
  } | python3 - "$1"
}
