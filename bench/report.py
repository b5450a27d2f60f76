#!/usr/bin/env python3
"""Turns the raw figures of scripts/bench.sh into its table and CSV.

    report.py RAW CSV [SERVICE_CSV]

RAW holds one figure a line: "<key> <value>"; keys repeat for repeated runs.
SERVICE_CSV is the table bench/service/bench_service.sh wrote, shown as it is.
"""

import csv
import statistics
import sys


def main():
    raw, out = sys.argv[1], sys.argv[2]
    values, texts = {}, {}
    with open(raw) as lines:
        for line in lines:
            key, _, value = line.rstrip("\n").partition(" ")
            try:
                values.setdefault(key, []).append(float(value))
            except ValueError:
                texts[key] = value

    def med(key):
        return statistics.median(values[key]) if key in values else None

    rows = []  # figure, value, unit, floor, ratio, budget, result

    def ratio_row(figure, key, floor_key, unit, budget):
        value, floor = med(key), med(floor_key)
        if value is None or floor is None:
            rows.append([figure, "", unit, "", "", f"ratio <= {budget}", "MISSING"])
            return
        ratio = value / floor
        rows.append([figure, f"{value:.1f}", unit, f"{floor:.1f}", f"{ratio:.2f}x",
                     f"ratio <= {budget}", "ok" if ratio <= budget else "OVER"])

    n = len(values.get("startup_ms", []))
    # The floor: the same window's stock controls, texts and GIF banner in one
    # plain process (bench/startup/bench_plain_window.cpp).
    ratio_row(f"Start-up to window mapped (median of {n})", "startup_ms",
              "floor_startup_ms", "ms", 1.10)
    ratio_row("Peak resident memory of the window's process (VmHWM, 1 s idle)", "vmhwm_mib",
              "floor_vmhwm_mib", "MiB", 1.15)

    def watch_row(figure, key, floor_key, unit, digits=1):
        value, floor = med(key), med(floor_key)
        if value is not None and floor is not None:
            rows.append([figure, f"{value:.{digits}f}", unit, f"{floor:.{digits}f}",
                         f"{value / floor:.2f}x", "to watch", ""])

    # An empty window of the same size: what Qt alone costs.
    watch_row("Floor against an empty window: start-up", "floor_startup_ms", "empty_startup_ms",
              "ms")
    watch_row("Floor against an empty window: memory", "floor_vmhwm_mib", "empty_vmhwm_mib", "MiB")
    # The floor with the network helper started before its application
    # object and ending once loaded: the share of the start-up ratio that the
    # helper's start costs by running beside the window at all.
    watch_row("Floor with the helper's start beside it: start-up", "beside_startup_ms",
              "floor_startup_ms", "ms")
    watch_row("Start-up instructions, main thread to mapped", "instructions_m",
              "floor_instructions_m", "M")
    libs, floor_libs = med("libs"), med("floor_libs")
    if libs is not None and floor_libs is not None:
        rows.append(["Shared objects mapped", f"{libs:.0f}", "", f"{floor_libs:.0f}",
                     f"{libs / floor_libs:.2f}x", "to watch", ""])

    # After one shortening in the real program (bench/startup/after_shortening.sh).
    for key, figure in (
            ("after_window_vmhwm_mib", "After one shortening: window's process peak (VmHWM)"),
            ("after_helper_vmhwm_mib", "After one shortening: network helper peak (VmHWM)"),
            ("after_total_pss_mib", "After one shortening: total PSS of both processes"),
            ("after_helpers", "After one shortening: network helpers running"),
            ("after_service_answers", "After one shortening: page and check answered")):
        if med(key) is not None:
            rows.append([figure, f"{med(key):.1f}", "" if key.startswith(("after_helpers",
                         "after_service")) else "MiB",
                         "", "", "to watch", ""])
    if "after_shortening_failed" in values:
        rows.append(["After one shortening", "", "", "", "", "to watch",
                     f"{len(values['after_shortening_failed'])} run(s) failed"])
    if med("parse_helper_vmhwm_mib") is not None:
        rows.append(["Network helper peak memory after the round trips",
                     f"{med('parse_helper_vmhwm_mib'):.1f}", "MiB", "", "", "to watch", ""])

    rt, curl = med("roundtrip_ms"), med("curl_ms")
    if rt is not None and curl is not None:
        overhead = rt - curl
        rows.append(["Shortening round trip to the caption", f"{rt:.3f}", "ms", f"{curl:.3f}",
                     f"+{overhead:.3f} ms", "overhead <= 2 ms",
                     "ok" if overhead <= 2 else "OVER"])
    else:
        rows.append(["Shortening round trip to the caption", "", "ms", "", "", "overhead <= 2 ms",
                     "MISSING"])

    cpu = med("wait_cpu_ms")
    rows.append(["CPU while the service takes 5 s", "" if cpu is None else f"{cpu:.1f}", "ms",
                 "", "", "< 50 ms",
                 "MISSING" if cpu is None else ("ok" if cpu < 50 else "OVER")])

    for key in sorted(values):
        if key.startswith("gb:"):
            rows.append([key[3:] + " (CPU per call)", f"{med(key):.3f}",
                         texts.get("unit:" + key[3:], ""), "", "", "to watch", ""])
    # The service's benchmark judges its own figures; they are shown, not
    # counted in this command's verdict.
    if len(sys.argv) > 3:
        with open(sys.argv[3], newline="") as f:
            for r in csv.DictReader(f):
                ratio = r.get("ratio", "")
                verdict = {"yes": "ok", "NO": "OVER"}.get(r.get("pass", ""), "")
                rows.append(["service: " + r["figure"], r["value"], "",
                             "" if r.get("floor") == "-" else r.get("floor", ""),
                             "" if ratio == "-" else ratio + "x", r.get("budget", ""),
                             verdict])

    header = ["figure", "value", "unit", "floor", "ratio", "budget", "result"]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for row in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    machine = texts.get("machine", "")
    print(f"\nmachine: {machine}")
    with open(out, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header + ["machine"])
        for row in rows:
            writer.writerow(row + [machine])
    budgets = [r for r in rows if r[6] in ("ok", "OVER", "MISSING")]
    failed = [r[0] for r in budgets if r[6] != "ok" and not r[0].startswith("service: ")]
    print("budgets: " + ("all held" if not failed else "NOT held: " + "; ".join(failed)))
    print(f"written: {out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
