#!/usr/bin/env python3
"""Scale-out on the bed: 1, 2 and 4 `sorvikd` (4 receivers each, every one
in a namespace of its own) on one PostgreSQL database drain the same backlog
from the gateway simulator at 5 ms of latency a call. Blocks of the three in
turn, ROUNDS of them, each drain in a database and account of its own; the
figures are the medians over the rounds, in the benchmarks' `name: value
unit` form, ratios with their _min and _max:

    pg.drain_1_instance_rate    msg/s, from the first confirmation to the last
    pg.drain_2_instances_ratio  two instances' rate against one's, same round
    pg.drain_4_instances_ratio

and where the time goes in each: the database server's CPU seconds (every
process in its namespace), the instances' CPU seconds, transactions a
message, and the wait events of the database's sessions sampled during the
drain. Nothing is handled by a program (received messages go to the log):
the figure is the store's and the gateway's, not a handler's.

It runs only when SORVIK_CLUSTER_BENCH=1 (else it exits 77, skipped).

    scale_drain.py SORVIKD GATEWAY_SIM [--messages 4000] [--rounds 5]
"""
import argparse
import os
import statistics
import sys
import time

import netbed
import services

SKIPPED = services.SKIPPED
INSTANCES = ("a", "b", "c", "d")
COUNTS = (1, 2, 4)


def cpu_seconds(pids):
    """utime + stime of each pid still there, in seconds."""
    tick = os.sysconf("SC_CLK_TCK")
    total = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total[pid] = (int(fields[11]) + int(fields[12])) / tick
        except (OSError, IndexError, ValueError):
            pass
    return total


def drain(args, bed, pg, sim, label, count):
    account = "SCALE_%s" % label
    url = pg.database(account.lower())
    sim.control("/faults", {"account": account, "latency_ms": 5, "faults": []})
    sim.control("/enqueue", {"account": account, "kind": "text", "from": "4917000", "to": "1234", "text": "scale",
                             "count": args.messages})
    before = sim.control("/counters")

    def commits():
        return int(pg.query("pg", "SELECT xact_commit FROM pg_stat_database WHERE datname = '%s'"
                            % account.lower())[0][0])

    commits0 = commits()
    pg_ns = bed.ns("pg")
    pg_cpu0 = cpu_seconds(netbed._ns_pids(pg_ns))
    daemons = [services.Sorvikd(bed, host, args.sorvikd, pg, sim, account, None, 30, url=url,
                                gateway="PULL_SESSION_MAX=4\n").start() for host in INSTANCES[:count]]
    waits = {}
    try:
        def confirmed():
            return sim.control("/counters")["confirm"] - before["confirm"]

        services.wait_for(lambda: confirmed() > 0, 60, "the first confirmation (%d instances)" % count, step=0.01)
        first, start = confirmed(), time.monotonic()
        deadline = start + 180
        samples = 0
        while True:
            done = confirmed()
            if done >= args.messages:
                end = time.monotonic()
                break
            if time.monotonic() > deadline:
                raise TimeoutError("the drain of %d instances: %d of %d confirmed" % (count, done, args.messages))
            if samples < 20:
                for event, n in pg.query("pg", "SELECT coalesce(wait_event_type || ':' || wait_event, 'CPU'), "
                                         "count(*) FROM pg_stat_activity WHERE datname = '%s' AND state = 'active' "
                                         "AND pid <> pg_backend_pid() GROUP BY 1" % account.lower()):
                    waits[event] = waits.get(event, 0) + int(n)
                samples += 1
            time.sleep(0.05)
        pg_cpu1 = cpu_seconds(netbed._ns_pids(pg_ns))
        instance_cpu = sum(cpu_seconds([d.process.pid]).get(d.process.pid, 0) for d in daemons)
    finally:
        for d in daemons:
            d.stop()
    rate = (args.messages - first) / max(end - start, 1e-6)
    pg_cpu = sum(v - pg_cpu0.get(pid, 0) for pid, v in pg_cpu1.items())
    transactions = (commits() - commits0) / args.messages
    print("  %d instance(s): %.0f msg/s over %.2f s; database CPU %.2f s, instances' CPU %.2f s, %.1f transactions "
          "a message; active sessions' wait events %s" % (count, rate, end - start, pg_cpu, instance_cpu,
                                                           transactions, waits or "none sampled"), flush=True)
    return rate


def figure(name, value, unit):
    print("%s: %.3f %s" % (name, value, unit))


def spread(name, values, unit):
    figure(name, statistics.median(values), unit)
    figure(name + "_min", min(values), unit)
    figure(name + "_max", max(values), unit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sorvikd")
    parser.add_argument("sim")
    parser.add_argument("--messages", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    reason = services.skip_reason("SORVIK_CLUSTER_BENCH", "measure the scale-out", need_delay=False)
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    print("cores: %d" % os.cpu_count(), flush=True)
    rates = {n: [] for n in COUNTS}
    with netbed.NetBed(["pg", "sim"] + list(INSTANCES), keep_work=bool(os.environ.get("SORVIK_KEEP_WORK"))) as bed:
        pg = services.PgServer(bed, "pg")
        sim = services.GatewaySim(bed, "sim", args.sim, "--receive-hold", "200", "--redeliver-after", "30000")
        try:
            for block in range(args.rounds):
                print("round %d" % (block + 1), flush=True)
                for n in COUNTS:
                    rates[n].append(drain(args, bed, pg, sim, "%d_%d" % (block, n), n))
        finally:
            sim.stop()
            pg.stop()
    spread("pg.drain_1_instance_rate", rates[1], "msg/s")
    spread("pg.drain_2_instances_ratio", [t / o for t, o in zip(rates[2], rates[1])], "x")
    spread("pg.drain_4_instances_ratio", [f / o for f, o in zip(rates[4], rates[1])], "x")
    return 0


if __name__ == "__main__":
    services.run_main(main)
