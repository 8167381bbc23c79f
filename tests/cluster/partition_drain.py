#!/usr/bin/env python3
"""Two `sorvikd` on one PostgreSQL database, each on a host of its own, drain
one account of the gateway simulator; every received message goes to a
program that takes HANDLER_MS and writes down who handled which message.
CUT_AFTER seconds into the drain, instance a is cut from the database for
CUT_FOR seconds (its leases run out meanwhile), then healed. It counts how
often a message was handled twice, and by whom and when.

The promise it checks: every message handled, and no more than the one in
hand at the cut handled twice (instance a asks the database before it hands
on what it held across the cut, and lets go of what b took over). It runs
only when SORVIK_CLUSTER_FAULTS=1 (else it exits 77, skipped): it needs root
and takes about 45 s.

    partition_drain.py SORVIKD GATEWAY_SIM [--messages 800] [--lease 3]
        [--handler-ms 10] [--cut-after 2] [--cut-for 16]
"""
import argparse
import os
import sys
import time

import netbed
import services

SKIPPED = services.SKIPPED
ACCOUNT = "SHARED"


def read_tally(path):
    """[(instance, message id, time handled)] in the order written."""
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3:
                    try:
                        rows.append((fields[0], fields[1], float(fields[2])))
                    except ValueError:
                        pass
    return rows


def distinct(path):
    return len({r[1] for r in read_tally(path)})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sorvikd")
    parser.add_argument("sim")
    parser.add_argument("--messages", type=int, default=800)
    parser.add_argument("--lease", type=int, default=3)
    parser.add_argument("--handler-ms", type=int, default=10)
    parser.add_argument("--cut-after", type=float, default=2)
    parser.add_argument("--cut-for", type=float, default=16)
    args = parser.parse_args()

    reason = services.skip_reason("SORVIK_CLUSTER_FAULTS", "run the partition cases", need_delay=False)
    if reason:
        print("skipped: " + reason)
        return SKIPPED

    with netbed.NetBed(["pg", "sim", "a", "b"], keep_work=bool(os.environ.get("SORVIK_KEEP_WORK"))) as bed:
        pg = services.PgServer(bed, "pg")
        try:
            return drain(args, bed, pg)
        finally:
            pg.stop()


def drain(args, bed, pg):
    sim = services.GatewaySim(bed, "sim", args.sim, "--receive-hold", "200", "--redeliver-after", "500")
    sim.control("/enqueue", {"account": ACCOUNT, "kind": "text", "from": "4917000", "to": "1234",
                             "text": "partition", "count": args.messages})
    tally = os.path.join(bed.work, "handled.txt")
    handler = os.path.join(bed.work, "handle.sh")
    with open(handler, "w") as f:
        f.write("#!/bin/sh\nsleep %.3f\nprintf '%%s %%s %%s\\n' \"$1\" \"$SORVIK_MSGID\" \"$(date +%%s.%%N)\" >> '%s'\n"
                % (args.handler_ms / 1000.0, tally))
    os.chmod(handler, 0o755)
    daemons = [services.Sorvikd(bed, host, args.sorvikd, pg, sim, ACCOUNT, handler, args.lease).start()
               for host in ("a", "b")]
    try:
        services.wait_for(lambda: read_tally(tally), 60, "the first handled message")
        started = time.time()
        time.sleep(args.cut_after)
        at_cut = len(read_tally(tally))
        cut = time.time()
        bed.partition("a", "pg")
        for _ in range(int(args.cut_for * 10)):
            time.sleep(0.1)
            if time.time() - cut >= args.cut_for:
                break
        healed_at = time.time()
        bed.heal("a", "pg")
        at_heal = len(read_tally(tally))

        def done():
            counters = sim.control("/counters")
            return distinct(tally) >= args.messages and counters.get("pending") == 0

        services.wait_for(done, 180, "the drain after the heal", step=0.5)
        # A's held TCP segments go again at the retransmission after the
        # heal, which backoff puts up to about the cut's length later: what
        # a hands on after that shows up then, or a lease later.
        last, still = len(read_tally(tally)), time.monotonic()
        settle = healed_at + args.cut_for + 2 * args.lease
        deadline = time.monotonic() + 2 * args.cut_for + 60
        while time.monotonic() < deadline and (time.time() < settle or time.monotonic() - still < args.lease + 1):
            time.sleep(0.25)
            now = len(read_tally(tally))
            if now != last:
                last, still = now, time.monotonic()
        finished = time.time()
    finally:
        codes = [d.stop() for d in daemons]

    rows = read_tally(tally)
    first, repeats = {}, []
    for instance, msg, when in rows:
        if msg in first:
            repeats.append((msg, first[msg], (instance, when)))
        else:
            first[msg] = (instance, when)
    by = {}
    for instance, _, _ in rows:
        by[instance] = by.get(instance, 0) + 1
    twice_ids = {r[0] for r in repeats}

    def phase(when):
        return "during the cut" if when < healed_at else "after the heal"

    kinds = {}
    for _, (i1, _), (i2, w2) in repeats:
        key = "first %s, again %s %s" % (i1, i2, phase(w2))
        kinds[key] = kinds.get(key, 0) + 1
    a_after = [w for i, _, w in rows if i == "a" and w > healed_at]
    all_once = max(w for _, w in first.values()) if first else started
    print("messages %d: handled %d distinct, %d handled more than once (%d extra handlings); by instance %s"
          % (args.messages, len(first), len(twice_ids), len(repeats), by))
    print("lease %d s, handler %d ms; a cut from the database %.1f s into the drain for %.1f s; handled at the cut "
          "%d, at the heal %d; drain over %.1f s after the heal (whole run %.1f s); sorvikd exits %s"
          % (args.lease, args.handler_ms, cut - started, healed_at - cut, at_cut, at_heal,
             finished - healed_at, finished - started, codes))
    print("repeats: %s" % (kinds or "none"))
    print("every message handled once %.1f s after the cut; a's first handling after the heal %s, %d in all"
          % (all_once - cut, "%.1f s after it" % (a_after[0] - healed_at) if a_after else "none", len(a_after)))
    failed = False
    if len(first) != args.messages:
        print("LOST: %d messages never handled" % (args.messages - len(first)))
        failed = True
    if len(repeats) > 1:
        print("handled twice %d times: more than the one message in hand at the cut" % len(repeats))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    services.run_main(main)
