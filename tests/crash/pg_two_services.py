#!/usr/bin/env python3
"""Two `sorvikd` on one PostgreSQL store drain the gateway simulator and send
one outbox together, on a throw-away server of the test's own; one of them is
killed with SIGKILL KILLS times during the drain and started again.

Every received message is handed to a small program that appends its message
id to a file, so every handling is counted: every message is handled, and no
more twice than there were kills. Every outbox row ends accepted, and the
gateway took no more sends than rows plus kills (a row in flight at a kill is
sent again with its message id once its lease ran out).

    pg_two_services.py SORVIKD SORVIK_CLI GATEWAY_SIM PG_TEST_SERVER
                       [--messages N] [--rows R] [--kills K]

Exits 77 (skipped) when no PostgreSQL server is installed.
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

from kill_during_drain import control, wait_for
from pg_drain import SKIPPED, SharedDrain, Skipped

NUMBERS = ["4917011", "4917022", "4917033", "4917044", "4917055"]


def handled(path, by=None):
    """How often each message id was handled; by counts them per service."""
    seen = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    seen[fields[1]] = seen.get(fields[1], 0) + 1
                    if by is not None:
                        by[fields[0]] = by.get(fields[0], 0) + 1
    return seen


def psql_binary():
    found = shutil.which("psql")
    if found:
        return found
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/psql"))
    return candidates[-1] if candidates else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sorvikd")
    parser.add_argument("cli")
    parser.add_argument("sim")
    parser.add_argument("server")
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--kills", type=int, default=2)
    args = parser.parse_args()

    try:
        with SharedDrain(args.server, args.sim, "sorvik-pg-services-", "two services", args.messages) as drain:
            return drain_with(args, drain)
    except Skipped as e:
        print("skipped: " + str(e))
        return SKIPPED


def drain_with(args, drain):
    work, url, env, base, ports, account = drain.work, drain.url, drain.env, drain.base, drain.ports, drain.account
    # Run without a shell: a script file of its own counts every handling.
    tally = os.path.join(work, "handled.txt")
    handler = os.path.join(work, "handle.sh")
    with open(handler, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s %%s\\n' \"$1\" \"$SORVIK_MSGID\" >> '%s'\n" % tally)
    os.chmod(handler, 0o755)

    daemons = []
    try:
        def settings(name):
            path = os.path.join(work, name + ".ini")
            with open(path, "w") as f:
                f.write("[VM_WS-Client]\nReceiverTimeout=1\nStoreFile=%s\nStoreLeaseSeconds=3\nStoreInstance=%s\n"
                        "RunOnReceive=%s %s\nRunRetryDelay=1\n"
                        "[VM_WS]\nBA_ID=%s\nGATEWAY_URL=%s\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n" %
                        (url, name, handler, name, account, ports["url"]))
            return path

        def start(name):
            log = open(os.path.join(work, name + ".err"), "a")
            process = subprocess.Popen([args.sorvikd, "--settings", settings(name)], stdout=subprocess.DEVNULL,
                                       stderr=log, env=env)
            log.close()
            daemons.append((name, process))
            return process

        def queue(count):
            per = max(1, count // len(NUMBERS))
            ids = []
            for i, number in enumerate(NUMBERS):
                n = per if i < len(NUMBERS) - 1 else count - per * (len(NUMBERS) - 1)
                out = subprocess.run([args.cli, "--settings", settings("a"), "queue", "--to", number, "--text",
                                      "outbox %d" % i, "--count", str(n)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, timeout=60)
                if out.returncode != 0:
                    raise SystemExit("queue failed: " + out.stderr)
                ids += [int(line) for line in out.stdout.split()]
            return ids

        # Half of the outbox before the services start, half during the drain.
        rows = queue(args.rows // 2)
        a = start("a")
        start("b")
        step = max(1, args.messages // (args.kills + 2))
        kills = 0
        for n in range(args.kills):
            wait_for(lambda: len(handled(tally)) >= step * (n + 1) or a.poll() is not None, 180, "kill %d" % n)
            if a.poll() is not None:
                raise SystemExit("sorvikd a ended by itself with %d" % a.returncode)
            # A kill counts only in the middle of the drain.
            if control(base, "/counters")["pending"] == 0:
                raise SystemExit("the drain was over before kill %d" % n)
            a.send_signal(signal.SIGKILL)
            a.wait()
            kills += 1
            if n == 0:
                rows += queue(args.rows - args.rows // 2)
            a = start("a")

        # Every message handled by someone: what a killed service held is
        # taken over once its claims ran out.
        wait_for(lambda: len(handled(tally)) >= args.messages, 300, "the drain")
        wait_for(lambda: control(base, "/counters")["pending"] == 0, 60, "the gateway's queue")

        psql = psql_binary()

        def outbox():
            if psql:
                out = subprocess.run([psql, "-X", "-A", "-t", "-F", " ", "-d", url, "-c",
                                      "SELECT id, state, attempts, msg_id FROM outbox ORDER BY id"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=60)
                if out.returncode != 0:
                    raise SystemExit("psql failed: " + out.stderr)
                return {int(r[0]): r[1:] for r in (line.split(" ") for line in out.stdout.splitlines() if line)}
            # Without psql: the states as sorvik-cli status tells them.
            states = {}
            for row in rows:
                out = subprocess.run([args.cli, "--settings", settings("b"), "status", str(row)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
                states[row] = ["accepted" if "accepted" in out.stdout else "not accepted", "?", "?"]
            return states

        wait_for(lambda: all(r[0] == "accepted" for r in outbox().values()), 120, "the outbox")
        time.sleep(1)
        for _, process in daemons:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for _, process in daemons:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()

        by = {}
        seen = handled(tally, by)
        twice = sum(c - 1 for c in seen.values() if c > 1)
        table = outbox()
        sends = control(base, "/counters")["send"]
        log_ids = {}
        for entry in control(base, "/log"):
            if entry["operation"] == "send" and " msgID=" in entry["summary"]:
                msg = entry["summary"].rsplit(" msgID=", 1)[1]
                log_ids[msg] = log_ids.get(msg, 0) + 1
        attempts = sum(int(r[1]) for r in table.values() if r[1].isdigit())
        print("messages %d: handled %d distinct, %d extra, kills %d, by service %s; outbox rows %d: %d accepted, "
              "attempts %d, gateway sends %d (in its log %d ids, %d repeated)" %
              (args.messages, len(seen), twice, kills, by, len(rows), sum(r[0] == "accepted" for r in table.values()),
               attempts, sends, len(log_ids), sum(c - 1 for c in log_ids.values() if c > 1)))
        failed = False
        if len(seen) != args.messages:
            print("LOST: %d messages never handled" % (args.messages - len(seen)))
            failed = True
        if twice > kills:
            print("handled twice %d times, more than the %d kills" % (twice, kills))
            failed = True
        if len(by) < 2:
            print("one service handled nothing: the two did not share the drain")
            failed = True
        if sorted(table) != sorted(rows) or any(r[0] != "accepted" for r in table.values()):
            print("outbox rows not all accepted: %r" % {k: v for k, v in table.items() if v[0] != "accepted"})
            failed = True
        if sends > len(rows) + kills:
            print("the gateway took %d sends for %d rows and %d kills" % (sends, len(rows), kills))
            failed = True
        if any(c > 1 for c in log_ids.values()) and sum(c - 1 for c in log_ids.values() if c > 1) > kills:
            print("message ids sent more than once beyond the kills: %r" %
                  {k: c for k, c in log_ids.items() if c > 1})
            failed = True
        return 1 if failed else 0
    finally:
        for _, process in daemons:
            if process.poll() is None:
                process.kill()
                process.wait()

if __name__ == "__main__":
    sys.exit(main())
