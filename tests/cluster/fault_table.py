#!/usr/bin/env python3
"""A table of faults, each tried on two `sorvikd` that share one PostgreSQL
database and drain one account of the gateway simulator (5 ms of latency a
call): MESSAGES received messages, fed at a steady pace across the fault,
and ROWS outbox rows queued by SQL (at OutboxRate 20 an instance, so that
rows are in flight when it strikes). The cases:

    db       instance a cut from the database for 3x the lease, then healed
    gateway  a cut from the simulator only
    both     a cut from both
    pause    a stopped (SIGSTOP) for 3x the lease, as a paused machine or a
             stalled disk holds it, then let go on
    delay    the database server's link delayed 50 +- 10 ms both ways, so
             every instance's round trip to it (the gateway's not)
    restart  the database server stopped hard (immediate: no checkpoint)
             for 10 s and started again on the same data, StoreSync=full
    restart-normal  the same with StoreSync=normal (the default), whose
             commits a server that goes down hard may lose: the bound on
             doubles is reported, not asserted; an outbox row still goes
             under one message id, as its claim's commit always waits for
             the server's disk

For each: messages handled (every one, distinct), handled twice (at most one
for each instance the fault cuts off, the message in hand at the cut; none
for a slow link), outbox rows accepted (every one, and each sent to the gateway
under one message id only, as the simulator's request log shows), the
longest a message waited from the simulator's queueing to its handling, and
how long after the heal the instances cut off handled again. It runs only
when SORVIK_CLUSTER_FAULTS=1 (else it exits 77, skipped): it needs root and
takes about four minutes.

    fault_table.py SORVIKD GATEWAY_SIM [--cases db,gateway,...]
        [--messages 2000] [--rows 300] [--lease 3] [--handler-ms 0]
        [--receivers 1]
"""
import argparse
import os
import re
import signal
import sys
import time

import netbed
import partition_drain
import services

SKIPPED = services.SKIPPED
ACCOUNT = "SHARED"
NUMBERS = ["4917100%04d" % i for i in range(10)]
CASES = ("db", "gateway", "both", "pause", "delay", "restart", "restart-normal")
_SEND = re.compile(r"text=outbox row (\d+) msgID=(.*)$")


class Fault:
    """What a case does to the bed, and how many messages it may see handled
    twice: one for each instance it cuts off (from the database, the gateway
    or both), the message in hand at the cut; none for a slow link."""

    def __init__(self, name, lease):
        self.name, self.lease = name, lease
        self.restart = name.startswith("restart")
        self.length = 10.0 if self.restart else 3.0 * lease
        self.bound = {"db": 1, "gateway": 1, "both": 1, "pause": 1, "delay": 0}.get(name, 2)
        self.cut_off = {"db": ["a"], "gateway": ["a"], "both": ["a"], "pause": ["a"]}.get(name, ["a", "b"])
        self.sync = "full" if name == "restart" else "normal"
        # Only the bound on doubles, which StoreSync=normal does not promise
        # for a server that goes down hard, is left unasserted.
        self.asserted = name != "restart-normal"

    def strike(self, bed, pg, daemons):
        if self.name == "pause":
            daemons[0].process.send_signal(signal.SIGSTOP)
        if self.name in ("db", "both"):
            bed.partition("a", "pg")
        if self.name in ("gateway", "both"):
            bed.partition("a", "sim")
        if self.name == "delay":
            bed.delay("pg", 50, 10)
        if self.restart:
            pg.stop("immediate")

    def heal(self, bed, pg, daemons):
        if self.name == "pause":
            daemons[0].process.send_signal(signal.SIGCONT)
        if self.name in ("db", "gateway", "both"):
            bed.heal("a")
        if self.name == "delay":
            bed.undelay("pg")
        if self.restart:
            pg.start()


def write_handler(bed, tally, handler_ms):
    handler = os.path.join(bed.work, "handle-%s.sh" % os.path.basename(tally))
    with open(handler, "w") as f:
        f.write("#!/bin/sh\nsleep %.3f\nprintf '%%s %%s %%s\\n' \"$1\" \"$SORVIK_MSGID\" \"$(date +%%s.%%N)\" >> '%s'\n"
                % (handler_ms / 1000.0, tally))
    os.chmod(handler, 0o755)
    return handler


def run_case(args, bed, pg, number, fault):
    url = pg.database("case%d_%s" % (number, fault.name.replace("-", "_")))
    sim = services.GatewaySim(bed, "sim", args.sim, "--receive-hold", "200", "--redeliver-after", "500")
    daemons = []
    try:
        sim.control("/faults", {"account": ACCOUNT, "latency_ms": 5, "faults": []})
        tally = os.path.join(bed.work, "handled-%s.txt" % fault.name)
        handler = write_handler(bed, tally, args.handler_ms)
        client = "OutboxRate=20\nOutboxRetryDelay=1\nOutboxRetries=8\nStoreSync=%s\n" % fault.sync
        daemons = [services.Sorvikd(bed, host, args.sorvikd, pg, sim, ACCOUNT, handler, args.lease, url=url,
                                    client=client, gateway="PULL_SESSION_MAX=%d\n" % args.receivers).start()
                   for host in ("a", "b")]
        services.wait_for(lambda: pg.query("pg", "SELECT to_regclass('outbox') IS NOT NULL", url=url)[0][0] == "t",
                          30, "the outbox table")
        per = args.rows // len(NUMBERS)
        values = ",".join("('%s', 'outbox row %d')" % (NUMBERS[i % len(NUMBERS)], i) for i in range(per * len(NUMBERS)))
        pg.query("pg", "INSERT INTO outbox(to_number, body) VALUES " + values, url=url)
        rows = per * len(NUMBERS)

        # The feed: batches spread over about twice the fault's length, so
        # that it strikes in the middle of a steady drain.
        queued, batches = {}, 40
        per_batch = args.messages // batches
        pace = 2.0 * fault.length / batches
        started = time.time()
        struck = healed = None
        for n in range(batches):
            count = per_batch if n < batches - 1 else args.messages - per_batch * (batches - 1)
            now = time.time()
            for msg in sim.control("/enqueue", {"account": ACCOUNT, "kind": "text", "from": "4917000", "to": "1234",
                                                "text": "fault %d" % n, "count": count})["ids"]:
                queued[msg] = now
            if struck is None and now - started >= 2.0:
                fault.strike(bed, pg, daemons)
                struck = time.time()
            if struck is not None and healed is None and time.time() - struck >= fault.length:
                fault.heal(bed, pg, daemons)
                healed = time.time()
            time.sleep(max(0.0, started + (n + 1) * pace - time.time()))
        if struck is None:
            fault.strike(bed, pg, daemons)
            struck = time.time()
        if healed is None:
            time.sleep(max(0.0, struck + fault.length - time.time()))
            fault.heal(bed, pg, daemons)
            healed = time.time()

        def outbox():
            # row number (from the body) -> state, message id
            return {int(r[2].rsplit(" ", 1)[1]): r[:2]
                    for r in pg.query("pg", "SELECT state, msg_id, body FROM outbox", url=url)}

        def done():
            return (partition_drain.distinct(tally) >= args.messages and sim.control("/counters").get("pending") == 0
                    and all(r[0] == "accepted" for r in outbox().values()))

        services.wait_for(done, 150, "the drain after the heal (%s)" % fault.name, step=0.5)
        # What an instance cut off hands on late shows up within a lease or
        # so of its link coming back: wait until nothing more comes.
        last, still = len(partition_drain.read_tally(tally)), time.monotonic()
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and (time.time() < healed + 2 * args.lease + 3 or
                                               time.monotonic() - still < args.lease + 1):
            time.sleep(0.25)
            now = len(partition_drain.read_tally(tally))
            if now != last:
                last, still = now, time.monotonic()
        finished = time.time()
        table = outbox()
        log = sim.control("/log", timeout=30)
    finally:
        codes = [d.stop() for d in daemons]
        sim.stop()

    handled = partition_drain.read_tally(tally)
    first, twice = {}, 0
    for instance, msg, when in handled:
        if msg in first:
            twice += 1
        else:
            first[msg] = when
    unknown = [m for m in first if m not in queued]
    waits = [first[m] - queued[m] for m in first if m in queued]
    after = [w for i, _, w in handled if i in fault.cut_off and w >= healed]
    ids, sends = {}, 0
    for entry in log:
        found = _SEND.search(entry.get("summary", "")) if entry.get("operation") == "send" else None
        if found:
            sends += 1
            ids.setdefault(int(found.group(1)), []).append(found.group(2))
    two_ids = {r: v for r, v in ids.items() if len(set(v)) > 1}
    resent = sum(len(v) - 1 for v in ids.values())
    accepted = sum(r[0] == "accepted" for r in table.values())
    mismatched = [(k, r[1], ids.get(k)) for k, r in table.items()
                  if r[0] == "accepted" and set(ids.get(k, [])) != {r[1]}]
    figures = {
        "case": fault.name, "handled": len(first), "twice": twice, "bound": fault.bound, "sync": fault.sync,
        "rows": accepted, "of": rows, "sends": sends, "resent": resent, "two_ids": len(two_ids),
        "wait": max(waits) if waits else float("nan"),
        "resumed": (after[0] - healed) if after else float("nan"),
        "during": sum(1 for w in first.values() if struck <= w < healed) / max(healed - struck, 1e-6),
        "fault": healed - struck, "run": finished - started, "codes": codes}
    problems, notes = [], []
    if len(first) != args.messages:
        problems.append("%d of %d messages never handled" % (args.messages - len(first), args.messages))
    if unknown:
        problems.append("%d handled ids the simulator never queued, e.g. %s" % (len(unknown), unknown[:3]))
    if twice > figures["bound"] and fault.asserted:
        repeats = {}
        for instance, msg, when in handled:
            repeats.setdefault(msg, []).append("%s@%.2f" % (instance, when - struck))
        problems.append("%d handled twice, bound %d: %s" % (
            twice, figures["bound"], {m: v for m, v in repeats.items() if len(v) > 1}))
    if accepted != rows or len(table) != rows:
        problems.append("outbox: %d of %d rows accepted: %r" % (
            accepted, rows, {k: v for k, v in table.items() if v[0] != "accepted"}))
    if two_ids:
        problems.append("outbox rows sent under two message ids: %r" % two_ids)
    if len(ids) != rows:
        problems.append("the gateway saw %d of the %d rows" % (len(ids), rows))
    if mismatched:
        problems.append("rows whose stored message id is not the one sent: %r" % mismatched[:10])
    if twice > figures["bound"] and not fault.asserted:
        notes.append("%d handled twice" % twice)
    return figures, problems, notes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sorvikd")
    parser.add_argument("sim")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--lease", type=int, default=3)
    parser.add_argument("--handler-ms", type=int, default=0)
    parser.add_argument("--receivers", type=int, default=1)
    args = parser.parse_args()
    cases = [c for c in args.cases.split(",") if c]
    if any(c not in CASES for c in cases):
        parser.error("cases are %s" % ", ".join(CASES))

    reason = services.skip_reason("SORVIK_CLUSTER_FAULTS", "run the fault cases", need_delay="delay" in cases)
    if reason:
        print("skipped: " + reason)
        return SKIPPED

    results, failed = [], False
    with netbed.NetBed(["pg", "sim", "a", "b"], keep_work=bool(os.environ.get("SORVIK_KEEP_WORK"))) as bed:
        pg = services.PgServer(bed, "pg")
        try:
            for number, name in enumerate(cases):
                figures, problems, notes = run_case(args, bed, pg, number, Fault(name, args.lease))
                results.append(figures)
                print("%(case)s: handled %(handled)d, twice %(twice)d (bound %(bound)d), outbox %(rows)d of %(of)d "
                      "accepted, %(sends)d sends (%(resent)d again under the same id, %(two_ids)d rows under two "
                      "ids), longest wait %(wait).1f s, %(during).0f msg/s first handled during the fault, "
                      "drain resumed %(resumed).1f s after the heal; fault "
                      "%(fault).1f s, case %(run).1f s, exits %(codes)s" % figures, flush=True)
                for note in notes:
                    print("  not promised (%s): %s" % (name, note), flush=True)
                for problem in problems:
                    print("  BROKEN (%s): %s" % (name, problem), flush=True)
                failed = failed or bool(problems)
        finally:
            pg.stop()
    print("\n| case | StoreSync | handled | twice (bound) | outbox accepted | sends (again, same id) | longest wait | "
          "msg/s during | resumed after heal |\n|---|---|---|---|---|---|---|---|---|")
    for f in results:
        print("| %(case)s | %(sync)s | %(handled)d | %(twice)d (%(bound)d) | %(rows)d/%(of)d | "
              "%(sends)d (%(resent)d) | "
              "%(wait).1f s | %(during).0f | %(resumed).1f s |" % f)
    return 1 if failed else 0


if __name__ == "__main__":
    services.run_main(main)
