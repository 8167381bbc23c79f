#!/usr/bin/env python3
"""Kills `sorvik-cli listen` with SIGKILL several times while it drains the
gateway simulator, then lets it run to the end, and checks that the message
store kept its promise: every message processed, none lost, and no more
messages processed twice than there were kills. Between the kills a `ping`
on the same settings must leave the unhandled messages alone, and a second
`listen` started beside a running one must be refused, naming its holder.
With --long L, L long messages come first as their parts (out of order): each
is shown once, whole, however the kills fall between its parts.

    kill_during_drain.py SORVIK_CLI GATEWAY_SIM [--messages N] [--kills K] [--long L]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

RECEIVED = re.compile(r'^Received: Id:"([^"]*)"')


def control(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read() or b"{}")


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.02)


def count_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if RECEIVED.match(line))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("sim")
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--kills", type=int, default=5)
    parser.add_argument("--long", type=int, default=0)
    # Run only when this environment variable is 1; else exit 77 (skipped).
    parser.add_argument("--gate", default="")
    args = parser.parse_args()
    if args.gate and os.environ.get(args.gate) != "1":
        print("skipped: set %s=1 to run it" % args.gate)
        return 77

    work = tempfile.mkdtemp(prefix="sorvik-crash-")
    port_file = os.path.join(work, "ports.json")
    sim = subprocess.Popen([args.sim, "--port-file", port_file, "--receive-hold", "200",
                            "--redeliver-after", "500"], stdout=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, 20, "the simulator")
        with open(port_file) as f:
            ports = json.load(f)
        base = "http://127.0.0.1:%d" % ports["control_port"]
        account = "CRASH"
        control(base, "/faults", {"account": account,
                                  "faults": [{"kind": "reset", "operation": "confirm", "rate": 0.05}]})
        def long_text(k):
            return ("long message %d " % k).ljust(400, "x")
        # In slices between the short ones, so that kills fall between the
        # parts of a long message too.
        slices = args.kills + 2
        for n in range(slices):
            shorts = args.messages // slices + (args.messages % slices if n == slices - 1 else 0)
            control(base, "/enqueue", {"account": account, "kind": "text", "from": "4917000", "to": "1234",
                                       "text": "crash test", "count": shorts})
            for k in range(n * args.long // slices, (n + 1) * args.long // slices):
                control(base, "/enqueue-parts", {"account": account, "kind": "text", "from": "49172%04d" % k,
                                                 "to": "1234", "text": long_text(k), "reference": k % 256,
                                                 "order": [3, 1, 2]})
        settings = os.path.join(work, "sorvik.ini")
        with open(settings, "w") as f:
            f.write("[VM_WS-Client]\nReceiverTimeout=1\n[VM_WS]\nBA_ID=%s\nGATEWAY_URL=%s\n"
                    "PULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n" % (account, ports["url"]))

        outputs = []

        def start(n):
            out = os.path.join(work, "run%d.txt" % n)
            outputs.append(out)
            handle = open(out, "w")
            process = subprocess.Popen([args.cli, "--settings", settings, "--quiet", "listen", "--receivers", "4"],
                                       stdout=handle, stderr=subprocess.DEVNULL)
            handle.close()
            return process, out

        def cli(*words):
            return subprocess.run([args.cli, "--settings", settings, "--quiet"] + list(words),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, text=True)

        step = max(1, args.messages // (args.kills + 2))
        for n in range(args.kills):
            process, out = start(n)
            # Killed in the middle of the stream, once it is well under way.
            wait_for(lambda: count_lines(out) >= step or process.poll() is not None, 120, "run %d" % n)
            if n == 0:
                second = cli("listen", "--receivers", "1", "--seconds", "5")
                if second.returncode == 0 or str(process.pid) not in second.stderr:
                    print("a second listener on the store was not refused naming %d: exit %d, %r" %
                          (process.pid, second.returncode, second.stderr))
                    return 1
            # A kill counts only in the middle of the stream: the run still
            # drains, and the gateway still holds messages.
            if process.poll() is not None:
                print("run %d ended by itself with %d before its kill" % (n, process.returncode))
                return 1
            if control(base, "/counters")["pending"] == 0:
                print("run %d drained everything before its kill" % n)
                return 1
            process.send_signal(signal.SIGKILL)
            process.wait()
            # A command without a handler leaves what the killed run left.
            ping = cli("ping")
            if ping.returncode != 0:
                print("ping after kill %d failed: %d %r" % (n, ping.returncode, ping.stderr))
                return 1

        process, out = start(args.kills)
        wait_for(lambda: control(base, "/counters")["pending"] == 0, 300, "the drain")
        # What was confirmed is processed before the program ends.
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)

        seen = {}
        wholes = set()
        for path in outputs:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = RECEIVED.match(line)
                    if m:
                        seen[m.group(1)] = seen.get(m.group(1), 0) + 1
                    if m and "long message" in line:
                        for k in range(args.long):
                            if line.rstrip("\n").endswith('"%s"' % long_text(k)):
                                wholes.add(k)
        if len(wholes) != args.long:
            print("long messages not shown whole: %s" % sorted(set(range(args.long)) - wholes)[:10])
            return 1
        twice = sum(c - 1 for c in seen.values() if c > 1)
        print("messages: %d, processed: %d distinct, %d more than once (extra runs: %d), kills: %d" %
              (args.messages, len(seen), sum(1 for c in seen.values() if c > 1), twice, args.kills))
        if len(seen) != args.messages + args.long:
            print("LOST: %d messages never processed" % (args.messages + args.long - len(seen)))
            return 1
        if twice > args.kills:
            print("processed twice %d times, more than the %d kills" % (twice, args.kills))
            return 1
        return 0
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()


if __name__ == "__main__":
    sys.exit(main())
