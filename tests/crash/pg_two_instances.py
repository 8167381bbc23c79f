#!/usr/bin/env python3
"""Two `sorvik-cli listen` on one PostgreSQL store drain the gateway
simulator together, on a throw-away server of the test's own.

    --mode kill     one of them is killed with SIGKILL KILLS times during the
                    drain and started again: every message is handled, and no
                    more are handled twice than there were kills;
    --mode restart  the database is stopped and started again during the
                    drain: every message is handled, none lost.

    pg_two_instances.py SORVIK_CLI GATEWAY_SIM PG_TEST_SERVER [--mode M]
                        [--messages N] [--kills K]

Exits 77 (skipped) when no PostgreSQL server is installed.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

# The gateway simulator's control and the waiting, as the other kill test has them.
from kill_during_drain import control, wait_for
from pg_drain import SKIPPED, SharedDrain, Skipped

RECEIVED = re.compile(r'^Received: Id:"([^"]*)"')


def tally(paths):
    seen = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = RECEIVED.match(line)
                if m:
                    seen[m.group(1)] = seen.get(m.group(1), 0) + 1
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("sim")
    parser.add_argument("server")
    parser.add_argument("--mode", choices=["kill", "restart"], default="kill")
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--kills", type=int, default=2)
    args = parser.parse_args()

    try:
        with SharedDrain(args.server, args.sim, "sorvik-pg-crash-", "two instances", args.messages) as drain:
            return drain_with(args, drain)
    except Skipped as e:
        print("skipped: " + str(e))
        return SKIPPED


def drain_with(args, drain):
    work, url, env, base, ports, account, pg = (drain.work, drain.url, drain.env, drain.base, drain.ports,
                                                drain.account, drain.pg)
    processes = []
    try:
        # A killed instance's claims run out soon; a database that stops
        # for a while takes less than a lease, as an administrator sets it.
        lease = 2 if args.mode == "kill" else 20

        def settings(name):
            path = os.path.join(work, name + ".ini")
            with open(path, "w") as f:
                f.write("[VM_WS-Client]\nReceiverTimeout=1\nStoreFile=%s\nStoreLeaseSeconds=%d\nStoreInstance=%s\n"
                        "[VM_WS]\nBA_ID=%s\nGATEWAY_URL=%s\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n" %
                        (url, lease, name, account, ports["url"]))
            return path

        outputs = []
        owners = {}

        def start(name, n):
            out = os.path.join(work, "%s-%d.txt" % (name, n))
            outputs.append(out)
            owners[out] = name
            with open(out, "w") as handle:
                process = subprocess.Popen([args.cli, "--settings", settings(name), "--quiet", "listen",
                                            "--receivers", "4"], stdout=handle, stderr=subprocess.DEVNULL, env=env)
            processes.append(process)
            return process

        def handled():
            return sum(tally(outputs).values())

        def in_the_middle(process, what):
            # A kill or a restart counts only while the drain goes on.
            if process.poll() is not None:
                raise SystemExit("machine-a ended by itself with %d before %s" % (process.returncode, what))
            if control(base, "/counters")["pending"] == 0:
                raise SystemExit("the drain was over before " + what)

        a = start("machine-a", 0)
        start("machine-b", 0)
        kills = 0
        if args.mode == "kill":
            step = max(1, args.messages // (args.kills + 2))
            for n in range(args.kills):
                wait_for(lambda: handled() >= step * (n + 1) or a.poll() is not None, 180, "kill %d" % n)
                in_the_middle(a, "kill %d" % n)
                a.send_signal(signal.SIGKILL)
                a.wait()
                kills += 1
                a = start("machine-a", n + 1)
        else:
            wait_for(lambda: handled() >= args.messages // 3, 180, "a third of the drain")
            in_the_middle(a, "the restart")
            subprocess.run([args.server, "halt", pg], check=True)
            time.sleep(3)
            subprocess.run([args.server, "resume", pg], check=True)

        # Every message handled by someone: what a killed instance held is
        # taken over once its claims ran out.
        wait_for(lambda: len(tally(outputs)) >= args.messages, 300, "the drain")
        wait_for(lambda: control(base, "/counters")["pending"] == 0, 60, "the gateway's queue")
        time.sleep(1)
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in processes:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()

        seen = tally(outputs)
        twice = sum(c - 1 for c in seen.values() if c > 1)
        by = {}
        for path in outputs:
            by[owners[path]] = by.get(owners[path], 0) + sum(tally([path]).values())
        print("mode %s: messages %d, handled %d distinct, %d extra, kills %d; by instance %s" %
              (args.mode, args.messages, len(seen), twice, kills, by))
        if len(seen) != args.messages:
            print("LOST: %d messages never handled" % (args.messages - len(seen)))
            return 1
        if twice > kills:
            print("handled twice %d times, more than the %d kills" % (twice, kills))
            return 1
        if min(by.values()) == 0:
            print("one instance handled nothing: the two did not share the drain")
            return 1
        return 0
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    sys.exit(main())
