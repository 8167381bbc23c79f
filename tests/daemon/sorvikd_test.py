#!/usr/bin/env python3
"""sorvikd as it runs, against the gateway simulator: the outbox's order,
pace, retries and refusals; SIGKILL while a submission is in flight and
while a handler runs, then a restart (nothing lost, nothing sent or handled
twice but the one in flight, with its id); handlers that fail and are run
again in order; posts to a URL killed between the answer and the mark; the HTTP interface; SIGHUP and the log's priorities.

    sorvikd_test.py SORVIKD SORVIK_CLI GATEWAY_SIM SCENARIO
"""
import http.client
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import callback_scenarios
import parts_scenarios
import post_scenarios


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


class Sim:
    def __init__(self, binary, work):
        self.port_file = os.path.join(work, "ports.json")
        self.process = subprocess.Popen([binary, "--port-file", self.port_file, "--receive-hold", "200",
                                         "--redeliver-after", "1000"], stdout=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.port_file) and os.path.getsize(self.port_file) > 0, 20, "the simulator")
        with open(self.port_file) as f:
            ports = json.load(f)
        self.url = ports["url"]
        self.base = "http://127.0.0.1:%d" % ports["control_port"]

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"{}")

    def sends(self):
        """(text, msgID) of every send the simulator took, in order."""
        out = []
        for entry in self.control("/log"):
            if entry["operation"] == "send":
                m = re.search(r" text=(.*) msgID=(.*)$", entry["summary"])
                if m:
                    out.append((m.group(1), m.group(2)))
        return out

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Daemon:
    def __init__(self, args, work, settings, name):
        self.args, self.work, self.settings = args, work, settings
        self.err = os.path.join(work, name + ".err")
        self.process = None

    def start(self, expect_running=True, env=None):
        handle = open(self.err, "a")
        self.mark = os.path.getsize(self.err)
        self.process = subprocess.Popen([self.args.sorvikd, "--settings", self.settings], stdout=subprocess.DEVNULL,
                                        stderr=handle, env=env)
        handle.close()
        if expect_running:
            wait_for(lambda: "Running:" in self.log() or self.process.poll() is not None, 30, "sorvikd to run")
            check(self.process.poll() is None, "sorvikd ended at its start:\n" + self.log())
        return self

    def log(self):
        with open(self.err, encoding="utf-8", errors="replace") as f:
            f.seek(self.mark)
            return f.read()

    def api_port(self):
        m = re.search(r"HTTP interface on [^ ]+:(\d+)", self.log())
        return int(m.group(1))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=30)
        check(code == 0, "sorvikd stopped with %d:\n%s" % (code, self.log()))
        check("Stopped" in self.log(), "no clean stop in the log")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()


class Case:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="sorvikd-test-")
        self.sim = Sim(args.sim, self.work)
        self.store = os.path.join(self.work, "store.db")

    def settings(self, client_lines="", account="ACC", name="sorvikd.ini"):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write("[VM_WS-Client]\nStoreFile=%s\nReceiverTimeout=1\n%s\n[VM_WS]\nBA_ID=%s\nGATEWAY_URL=%s\n"
                    "PULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n" %
                    (self.store, client_lines, account, self.sim.url))
        return path

    def daemon(self, settings, name="sorvikd"):
        return Daemon(self.args, self.work, settings, name)

    def queue(self, settings, text, count=1, to="4917"):
        out = subprocess.run([self.args.cli, "--settings", settings, "queue", "--to", to, "--text", text,
                              "--count", str(count)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=60)
        check(out.returncode == 0, "queue failed: %r" % out.stderr)
        return [int(line) for line in out.stdout.split()]

    def rows(self):
        db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=10)
        try:
            return {r[0]: {"state": r[1], "msg_id": r[2], "attempts": r[3], "body": r[4]} for r in
                    db.execute("SELECT id, state, msg_id, attempts, body FROM outbox")}
        finally:
            db.close()

    def events(self, row):
        db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=10)
        try:
            return [(r[0], r[1]) for r in
                    db.execute("SELECT at, state FROM outbox_event WHERE outbox_id = ? ORDER BY id", (row,))]
        finally:
            db.close()

    def state(self, row):
        return self.rows().get(row, {}).get("state")

    def unhandled(self):
        db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM inbox WHERE processed_at IS NULL").fetchone()[0]
        finally:
            db.close()

    def close(self):
        self.sim.stop()


def scenario_outbox(case):
    settings = case.settings("OutboxRate=10\nOutboxRetries=2\nOutboxRetryDelay=0.2\n")
    d = case.daemon(settings).start()
    # In order, at the pace asked for.
    ids = case.queue(settings, "order", 6)
    wait_for(lambda: all(case.state(i) == "accepted" for i in ids), 30, "six accepted")
    sent = [s for s in case.sim.sends() if s[0] == "order"]
    check([m for _, m in sent] == [case.rows()[i]["msg_id"] for i in ids], "not sent in the order queued")
    starts = [next(at for at, st in case.events(i) if st == "sending") for i in ids]
    check(all(b - a >= 80 for a, b in zip(starts, starts[1:])), "faster than OutboxRate=10: %r" % starts)

    # A refusal is final: one call, never again.
    case.sim.control("/faults", {"account": "ACC", "faults": [{"kind": "not-success", "operation": "send"}]})
    refused = case.queue(settings, "refused")[0]
    wait_for(lambda: case.state(refused) == "refused", 20, "the refusal")
    time.sleep(1.0)
    check(len([s for s in case.sim.sends() if s[0] == "refused"]) == 1, "a refusal was tried again")
    check(case.state(refused) == "refused", "a refused row changed")

    # A transport failure is tried again with the same id until it goes through.
    case.sim.control("/faults", {"account": "ACC", "faults": [{"kind": "reset", "operation": "send"}]})
    retried = case.queue(settings, "retried")[0]
    wait_for(lambda: any(st == "failed" for _, st in case.events(retried)), 20, "a failed attempt")
    case.sim.control("/clear-faults", {})
    wait_for(lambda: case.state(retried) == "accepted", 20, "the retry")
    ids_sent = {m for t, m in case.sim.sends() if t == "retried"}
    check(len([1 for t, _ in case.sim.sends() if t == "retried"]) >= 2, "no second attempt")
    check(ids_sent == {case.rows()[retried]["msg_id"]}, "a retry changed the message id: %r" % ids_sent)

    # Without success, OutboxRetries more attempts, then failed for good.
    case.sim.control("/faults", {"account": "ACC", "faults": [{"kind": "reset", "operation": "send"}]})
    failed = case.queue(settings, "failing")[0]
    wait_for(lambda: case.state(failed) == "failed", 30, "failed for good")
    check(case.rows()[failed]["attempts"] == 3, "attempts: %r" % case.rows()[failed])
    status = subprocess.run([case.args.cli, "--settings", settings, "status", str(failed)], stdout=subprocess.PIPE,
                            text=True, timeout=30).stdout
    check(status.count("failed") >= 3 and "queued" in status and "sending" in status, "status shows:\n" + status)
    case.sim.control("/clear-faults", {})
    d.stop()


def scenario_crash_send(case):
    settings = case.settings("OutboxRetryDelay=0.2\n")
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 3000, "faults": []})
    d = case.daemon(settings).start()
    ids = case.queue(settings, "crash", 3)
    wait_for(lambda: case.state(ids[0]) == "sending", 20, "the first in flight")
    time.sleep(0.5)  # the call is with the gateway
    d.kill()
    in_flight = case.rows()[ids[0]]["msg_id"]
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 0, "faults": []})
    d.start()
    wait_for(lambda: all(case.state(i) == "accepted" for i in ids), 30, "all accepted after the restart")
    d.stop()
    sends = [m for t, m in case.sim.sends() if t == "crash"]
    rows = case.rows()
    for i in ids[1:]:
        check(sends.count(rows[i]["msg_id"]) == 1, "row %d sent %d times" % (i, sends.count(rows[i]["msg_id"])))
    check(rows[ids[0]]["msg_id"] == in_flight, "the one in flight got a new id")
    check(1 <= sends.count(in_flight) <= 2, "the one in flight sent %d times" % sends.count(in_flight))
    check(set(sends) == {rows[i]["msg_id"] for i in ids}, "ids sent that no row has")


def scenario_crash_parts(case):
    parts_scenarios.crash_parts(case, wait_for, check)


def scenario_crash_sessions(case):
    """SIGKILL with eight submissions in flight, one per session: each goes
    again after the restart with its id, nothing else goes twice, no row is
    sent under two ids, and each number's rows reach the gateway in order."""
    settings = case.settings("OutboxSessions=8\nOutboxRetryDelay=0.2\n")
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 3000, "faults": []})
    d = case.daemon(settings).start()
    numbers = ["49170%d" % n for n in range(8)]
    ids = {number: case.queue(settings, "crash-" + number, 3, to=number) for number in numbers}
    wait_for(lambda: sum(r["state"] == "sending" for r in case.rows().values()) == 8, 20, "eight in flight")
    time.sleep(0.5)  # the calls are with the gateway
    d.kill()
    rows = case.rows()
    in_flight = {i: r["msg_id"] for i, r in rows.items() if r["state"] == "sending"}
    check(sorted(in_flight) == sorted(ids[n][0] for n in numbers), "in flight: %r" % sorted(in_flight))
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 0, "faults": []})
    d.start()
    every = [i for n in numbers for i in ids[n]]
    wait_for(lambda: all(case.state(i) == "accepted" for i in every), 30, "all accepted after the restart")
    d.stop()
    rows = case.rows()
    row_of = {rows[i]["msg_id"]: i for i in every}
    sends = [m for t, m in case.sim.sends() if t.startswith("crash-")]
    check(set(sends) == set(row_of), "ids sent that no row has, or rows never sent")
    for i in every:
        times = sends.count(rows[i]["msg_id"])
        if i in in_flight:
            check(rows[i]["msg_id"] == in_flight[i], "row %d in flight got a new id" % i)
            check(1 <= times <= 2, "row %d in flight sent %d times" % (i, times))
        else:
            check(times == 1, "row %d sent %d times" % (i, times))
    for number in numbers:
        order = [row_of[m] for m in sends if row_of[m] in ids[number]]
        check(order == sorted(order), "%s out of order: %r" % (number, order))


HANDLER = r"""#!/bin/sh
echo "$SORVIK_MSGID" >> "$0.runs"
if [ -e "$0.hold" ]; then echo $$ > "$0.pid"; sleep 30; fi
if [ -n "$FAIL_FIRST" ] && [ ! -e "$0.seen-$SORVIK_MSGID" ]; then
  touch "$0.seen-$SORVIK_MSGID"; echo "failing once"; exit 3
fi
exit 0
"""


def handler(case, fail_first=False):
    path = os.path.join(case.work, "handler.sh")
    with open(path, "w") as f:
        f.write(HANDLER.replace('[ -n "$FAIL_FIRST" ]', "true" if fail_first else "false"))
    os.chmod(path, 0o755)
    return path


def runs(path):
    if not os.path.exists(path + ".runs"):
        return []
    with open(path + ".runs") as f:
        return f.read().split()


def scenario_crash_handler(case):
    program = handler(case)
    settings = case.settings("RunOnReceive=%s\nRunRetryDelay=0.2\n" % program)
    open(program + ".hold", "w").close()
    msg_ids = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                            "text": "handle me", "count": 3})["ids"]
    d = case.daemon(settings).start()
    wait_for(lambda: len(runs(program)) >= 1 and os.path.exists(program + ".pid"), 30, "the handler to run")
    d.kill()
    # The handler's group outlives the service that was killed: it is the user's.
    with open(program + ".pid") as f:
        os.killpg(int(f.read()), signal.SIGKILL)
    os.remove(program + ".hold")
    d.start()
    wait_for(lambda: set(runs(program)) >= set(msg_ids), 60, "every message handled")
    wait_for(lambda: case.sim.control("/counters")["pending"] == 0, 30, "every message confirmed")
    # A run is logged as it starts: a stop while the last one runs would
    # break it, and it would rightly run again at the next start.
    wait_for(lambda: case.unhandled() == 0, 30, "every message marked handled")
    d.stop()
    seen = runs(program)
    check(seen.count(msg_ids[0]) == 2, "the one in hand ran %d times" % seen.count(msg_ids[0]))
    for m in msg_ids[1:]:
        check(seen.count(m) == 1, "%s ran %d times" % (m, seen.count(m)))
    # A third start hands nothing on: all of it was marked handled.
    d.start()
    time.sleep(1.5)
    d.stop()
    check(len(runs(program)) == len(seen), "handled again after a clean stop")


def scenario_crash_post(case):
    post_scenarios.crash_post(case, wait_for, check)


def scenario_crash_callback(case):
    callback_scenarios.crash_callback(case, wait_for, check)


def scenario_post_in_flight(case):
    post_scenarios.post_in_flight(case, wait_for, check)


def scenario_handler_retry(case):
    program = handler(case, fail_first=True)
    settings = case.settings("RunOnReceive=%s\nRunRetryDelay=0.2\n" % program)
    msg_ids = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                            "text": "retry me", "count": 2})["ids"]
    d = case.daemon(settings).start()
    wait_for(lambda: len(runs(program)) >= 4, 30, "four runs")
    time.sleep(0.5)
    d.stop()
    check(runs(program) == [msg_ids[0], msg_ids[0], msg_ids[1], msg_ids[1]], "runs out of order: %r" % runs(program))
    check("exit 3; run again" in d.log() and "failing once" in d.log(), "the failure is not in the log")


def scenario_api(case):
    settings = case.settings("ApiListen=127.0.0.1:0\nApiToken=s3cret\n")
    d = case.daemon(settings).start()
    port = d.api_port()

    def call(method, path, body=None, token="s3cret", content_type="application/json", conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Content-Type": content_type}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, data

    check(call("GET", "/health", token=None)[0] == 200, "health needs a token")
    check(call("POST", "/messages", '{"to":"1","text":"x"}', token=None)[0] == 401, "no token was let in")
    check(call("POST", "/messages", '{"to":"1","text":"x"}', token="s3cre")[0] == 401, "a bad token was let in")
    check(call("GET", "/metrics", token="")[0] == 401, "metrics without a token")
    check(call("POST", "/messages", '{"to":"1"')[0] == 400, "a bad body was taken")
    check(call("POST", "/messages", '{"to":"1","text":"' + "x" * 40000 + '"}')[0] == 413, "an oversized body")
    status, body = call("POST", "/messages", "to=%2B4917&text=%E2%82%AC+form", content_type="application/x-www-form-urlencoded")
    check(status == 202, "a form was refused: %r" % body)

    # 1,000 submissions over 8 connections kept alive.
    ids, errors = [], []
    lock = threading.Lock()

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for k in range(125):
            s, b = call("POST", "/messages", json.dumps({"to": "4917", "text": "api %d-%d" % (n, k)}), conn=conn)
            with lock:
                (ids if s == 202 else errors).append(json.loads(b)["id"] if s == 202 else (s, b))
        conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors and len(set(ids)) == 1000, "submissions: %d ids, errors %r" % (len(set(ids)), errors[:3]))
    wait_for(lambda: sum(1 for r in case.rows().values() if r["state"] == "accepted") == 1001, 120, "all sent")
    status, body = call("GET", "/messages/%d" % ids[0])
    check(status == 200 and json.loads(body)["state"] == "accepted", "shown: %r" % body)
    status, body = call("GET", "/metrics")
    check(status == 200 and b"sorvik_api_submissions_total 1001\n" in body, "metrics: %r" % body[:400])
    d.stop()

    # Without a token, an interface beyond loopback is refused.
    open_settings = case.settings("ApiListen=0.0.0.0:0\n", name="open.ini")
    o = case.daemon(open_settings, "open").start(expect_running=False)
    code = o.process.wait(timeout=30)
    check(code == 1 and "loopback only" in o.log(), "an open interface without a token started: %d %s" %
          (code, o.log()))


def scenario_crash_api(case):
    """SIGKILL while clients submit: every submission answered 202 is stored
    once with its text, even before the service is back (the next program
    that writes the store commits what the dead one held), and is sent once,
    but the one in flight, again with its id."""
    settings = case.settings("ApiListen=127.0.0.1:0\nApiToken=s3cret\n")
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 2000, "faults": []})
    d = case.daemon(settings).start()
    port = d.api_port()
    answered, lock, stop = {}, threading.Lock(), threading.Event()

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for k in range(100000):
            if stop.is_set():
                break
            text = "crash-api %d-%d \u20ac" % (n, k)
            try:
                conn.request("POST", "/messages", body=json.dumps({"to": "4917", "text": text}),
                             headers={"Content-Type": "application/json", "Authorization": "Bearer s3cret"})
                r = conn.getresponse()
                data = r.read()
            except (OSError, http.client.HTTPException):
                break
            if r.status == 202:
                with lock:
                    answered[json.loads(data)["id"]] = text
        conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    wait_for(lambda: len(answered) >= 400, 60, "400 answers")
    d.kill()
    stop.set()
    for t in threads:
        t.join()
    check(os.path.exists(case.store + ".outbox"), "the service left no outbox journal")
    case.queue(settings, "after the crash")
    rows = case.rows()
    lost = [i for i, text in answered.items() if rows.get(i, {}).get("body") != text]
    check(not lost, "%d of %d answered rows are not stored as sent, e.g. %r" % (len(lost), len(answered), lost[:3]))

    case.sim.control("/faults", {"account": "ACC", "latency_ms": 0, "faults": []})
    d.start()
    wait_for(lambda: all(r["state"] == "accepted" for r in case.rows().values()), 120, "all sent after the restart")
    d.stop()
    rows = case.rows()
    sends = [(t, m) for t, m in case.sim.sends() if t.startswith("crash-api")]
    texts = [t for t, _ in sends]
    check(len(set(texts)) >= len(answered), "sent %d of %d" % (len(set(texts)), len(answered)))
    twice = {t for t in texts if texts.count(t) > 1}
    check(len(twice) <= 1, "sent more than once: %r" % sorted(twice)[:5])
    check(len({m for t, m in sends if t in twice}) <= 1, "the one in flight got a new id")
    stored = {r["body"] for r in rows.values()}
    check(all(t in stored for t in texts), "a text was sent that no row holds")


def scenario_sighup(case):
    log = os.path.join(case.work, "general.log")
    settings = case.settings("LogFile=%s\n" % log)
    d = case.daemon(settings).start()
    os.rename(log, log + ".1")
    d.process.send_signal(signal.SIGHUP)
    wait_for(lambda: os.path.exists(log) and "Log files opened again" in open(log).read(), 20, "the log reopened")
    case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                  "text": "line one\nline two", "count": 1})
    wait_for(lambda: "Received" in open(log).read(), 20, "a message in the new log")
    d.stop()
    lines = d.log().splitlines()
    bad = [l for l in lines if not re.match(r"^<[3-7]>", l)]
    check(lines and not bad, "lines without a priority: %r" % bad[:5])


def scenario_notify(case):
    import socket
    path = os.path.join(case.work, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(20)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
    d = case.daemon(case.settings()).start(env=env)
    said = []
    while not any(m.startswith("WATCHDOG=1") for m in said):
        said.append(sock.recv(4096).decode())
    check(said[0].startswith("READY=1") and "STATUS=receiving" in said[0], "first notice: %r" % said[0])
    d.process.send_signal(signal.SIGTERM)
    while "STOPPING=1" not in said[-1]:
        said.append(sock.recv(4096).decode())
    check(d.process.wait(timeout=30) == 0, "no clean stop")


def scenario_input(case):
    """Rows no gateway could take, written by SQL, are refused at once and the row behind them goes out in
    its normal time; the interface and queue refuse such input where it enters."""
    settings = case.settings("ApiListen=127.0.0.1:0\nApiToken=s3cret\n")
    d = case.daemon(settings).start()
    db = sqlite3.connect(case.store, timeout=10)
    poisoned = []
    for number, body in [("4917", "'a' || char(27) || '[2Jb'"), ("4917", "'a' || char(0) || 'b'"),
                         ("4917", "CAST(X'C0AF' AS TEXT)"), ("4917", "CAST(X'EDA080' AS TEXT)"),
                         ("abcDEF", "'x'"), ("+49 170 ; DROP", "'x'"), ("9" * 100, "'x'")]:
        poisoned.append(db.execute("INSERT INTO outbox(to_number, body) VALUES(?, %s)" % body, (number,)).lastrowid)
    good = db.execute("INSERT INTO outbox(to_number, body) VALUES('+491701234567', 'behind them')").lastrowid
    db.commit()
    db.close()

    def states():  # the bodies are not all UTF-8
        db = sqlite3.connect("file:%s?mode=ro" % case.store, uri=True, timeout=10)
        try:
            return {r[0]: r[1:] for r in db.execute("SELECT id, state, attempts, detail FROM outbox")}
        finally:
            db.close()

    started = time.monotonic()
    wait_for(lambda: states()[good][0] == "accepted", 5, "the good row behind the poisoned ones")
    check(time.monotonic() - started < 5, "the good row waited")
    for row in poisoned:
        state, attempts, detail = states()[row]
        check(state == "refused" and "not submitted: " in detail, "row %d: %r" % (row, states()[row]))
        check(attempts <= 1, "row %d was tried again" % row)
    check([t for t, _ in case.sim.sends()] == ["behind them"], "sent: %r" % case.sim.sends())

    port = d.api_port()

    def call(method, path, body=None, content_type="application/json"):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request(method, path, body=body, headers={"Content-Type": content_type, "Authorization": "Bearer s3cret"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    for body, field in [('{"to":"4917","text":"a\\u0000b"}', b'"text'), ('{"to":"4917","text":"\\u001b[2J"}', b'"text'),
                        ('{"to":"abcDEF","text":"x"}', b'"to'), ('{"to":"4917","to":"4918","text":"x"}', b'"to')]:
        status, answer = call("POST", "/messages", body)
        check(status == 400 and field in answer, "%s: %d %r" % (body, status, answer))
    for form in ["to=4917&text=%C0%AF", "to=4917&text=%ED%A0%80", "to=4917&text=%F5%80%80%80", "to=4917&text=a%1Bb"]:
        status, answer = call("POST", "/messages", form, "application/x-www-form-urlencoded")
        check(status == 400 and b'"text' in answer, "%s: %d %r" % (form, status, answer))
    for path in ["/messages/%d%%00" % good, "/messages/0%d" % good, "/messages/+%d" % good]:
        check(call("GET", path)[0] == 404, path + " named a row")
    out = subprocess.run([case.args.cli, "--settings", settings, "queue", "--to", "4917", "--text", "a\x1b[2Jb"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    check(out.returncode == 2 and "--text: character 2 is a control character" in out.stderr, "queue: %r" % (out,))
    check(len(states()) == len(poisoned) + 1, "something more was queued")
    d.stop()


def scenario_start_refusals(case):
    """A start that could only pretend to run is refused, naming what is
    wrong: a token file with no token or that is no regular file (a FIFO
    must not hang the start), a program to run that is not there to run."""
    log = os.path.join(case.work, "general.log")
    token = os.path.join(case.work, "token")
    fifo = os.path.join(case.work, "token.fifo")
    os.mkfifo(fifo)
    plain = os.path.join(case.work, "plain.sh")
    with open(plain, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(plain, 0o644)
    api = "ApiListen=127.0.0.1:0\nApiTokenFile=%s\n"
    cases = [
        ("empty token file", api % token, "", token),
        ("newline alone", api % token, "\n", token),
        ("blanks alone", api % token, " \t \nsecond-line\n", token),
        ("token file a FIFO", api % fifo, None, fifo),
        ("token file a folder", api % case.work, None, case.work),
        ("missing program", "RunOnReceive=%s/no-such-handler --flag\n" % case.work, None,
         case.work + "/no-such-handler"),
        ("not executable", "RunOnReceive=%s\n" % plain, None, plain),
        ("not in PATH", "RunOnReceive=sorvik-no-such-handler\n", None, "sorvik-no-such-handler"),
        ("report program a folder", "RunOnReport=%s\n" % case.work, None, case.work),
        ("a program and a URL", "RunOnReceive=true\nPostOnReceive=http://127.0.0.1:9/\n", None, "RunOnReceive"),
        ("a report program and URL", "RunOnReport=true\nPostOnReport=http://127.0.0.1:9/\n", None, "RunOnReport"),
        ("a URL of another scheme", "PostOnReceive=ftp://127.0.0.1/\n", None, "ftp://127.0.0.1/"),
        ("a bad CallbackAllow", "CallbackAllow=127.0.0.1, bad_host!\n", None, "bad_host!"),
        ("no callback attempts", "CallbackAttempts=0\n", None, "CallbackAttempts"),
    ]
    wrong = []
    for n, (name, lines, content, named) in enumerate(cases):
        if content is not None:
            with open(token, "w") as f:
                f.write(content)
        settings = case.settings("LogFile=%s\n%s" % (log, lines), name="refused.ini")
        d = case.daemon(settings, "refused%d" % n).start(expect_running=False)
        try:
            code = d.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            d.kill()
            wrong.append("%s: %s" % (name, "started" if "Running:" in d.log() else "the start hangs"))
            continue
        said = [l for l in d.log().splitlines() if l.startswith("<3>")]
        with open(log) as f:
            in_file = bool(said) and said[-1][3:] in f.read()
        if code != 1 or not said or named not in said[-1] or not in_file:
            wrong.append("%s: ended with %d, the file %s:\n%s" % (name, code, "has it" if in_file else "has not",
                                                                   d.log()))
    check(not wrong, "\n".join(wrong))
    # A bare name is looked up in PATH, as it is run.
    d = case.daemon(case.settings("RunOnReceive=true\n"), "bare").start()
    d.stop()


def scenario_start_sigterm(case):
    """SIGTERM ends a start that waits: here on opening a log file that is
    a FIFO nobody reads."""
    fifo = os.path.join(case.work, "log.fifo")
    os.mkfifo(fifo)
    d = case.daemon(case.settings("LogFile=%s\n" % fifo)).start(expect_running=False)
    time.sleep(1.0)
    check(d.process.poll() is None and "Running:" not in d.log(), "the start did not wait: %s" % d.log())
    d.process.send_signal(signal.SIGTERM)
    asked = time.monotonic()
    try:
        code = d.process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        d.kill()
        raise AssertionError("SIGTERM did not end the start")
    check(time.monotonic() - asked < 2, "the start took %.1f s to stop" % (time.monotonic() - asked))
    check(code == 0 and "Stopped during the start by SIGTERM" in d.log(), "ended with %d:\n%s" % (code, d.log()))


def scenario_poisoned_inbox(case):
    """A message that no program can be started for (a sender number of
    200,000 digits is too long for any environment) fails for good at
    once; the good one behind it runs within its normal time, and neither
    runs again at the next start."""
    program = handler(case)
    settings = case.settings("RunOnReceive=%s\nRunRetryDelay=0.2\n" % program)
    bad = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4" * 200000, "to": "1234",
                                        "text": "poison", "count": 1})["ids"][0]
    good = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                         "text": "good", "count": 1})["ids"][0]
    d = case.daemon(settings).start()
    wait_for(lambda: good in runs(program), 15, "the message behind the poisoned one")
    wait_for(lambda: case.unhandled() == 0, 15, "both marked handled")
    d.stop()
    failed = [l for l in d.log().splitlines() if "failed for good" in l]
    check(len(failed) == 1 and failed[0].startswith("<3>") and bad in failed[0] and "too long" in failed[0],
          "the poisoned one is not logged as failed for good:\n" + d.log()[-3000:])
    check(runs(program) == [good], "runs: %r" % runs(program))
    d.start()
    time.sleep(1.5)
    d.stop()
    check("cannot start" not in d.log() and runs(program) == [good], "handed on again at the next start")


def scenario_handler_flood(case):
    """A handler printing without end until its time-out: a capped part
    of it a run in the log, the rest counted."""
    program = os.path.join(case.work, "flood.sh")
    with open(program, "w") as f:
        f.write("#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' a\nsleep 30\n")
    os.chmod(program, 0o755)
    log = os.path.join(case.work, "general.log")
    settings = case.settings("LogFile=%s\nRunOnReceive=%s\nRunTimeout=2\nRunRetryDelay=0.2\n" % (log, program))
    case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                  "text": "flood", "count": 1})
    d = case.daemon(settings).start()
    wait_for(lambda: d.log().count("more bytes not logged") >= 2, 30, "two runs cut")
    d.stop()
    counted = [int(m) for m in re.findall(r"\u2026 (\d+) more bytes not logged", d.log())]
    check(len(counted) >= 2 and all(n > 10000000 for n in counted), "not counted: %r" % counted)
    runs_logged = d.log().count("ran longer than RunTimeout")
    # 64 KiB a run, in lines that each carry the handler's name.
    check(os.path.getsize(d.err) < (runs_logged + 1) * 100 * 1024, "%d bytes of log for %d runs" %
          (os.path.getsize(d.err), runs_logged))
    check(os.path.getsize(log) < (runs_logged + 1) * 120 * 1024, "log file of %d bytes" % os.path.getsize(log))

    # Short lines for an item whose id is long: the lines and the id in
    # front of each are bounded too.
    short = os.path.join(case.work, "short.sh")
    with open(short, "w") as f:
        f.write("#!/bin/sh\nyes a | head -n 1000000\n")
    os.chmod(short, 0o755)
    settings = case.settings("RunOnReport=%s\n" % short, name="short.ini")
    case.sim.control("/enqueue", {"account": "ACC", "kind": "report", "ref_msg_id": "R" * 100000, "count": 1})
    d = case.daemon(settings, "short").start()
    wait_for(lambda: "more bytes not logged" in d.log(), 30, "the short lines cut")
    d.stop()
    check(os.path.getsize(d.err) < 200 * 1024, "%d bytes of log for one run" % os.path.getsize(d.err))


def scenario_push_exposure(case):
    """Who may push is said once, at an informational priority."""
    settings = case.settings()
    with open(settings, "a") as f:
        f.write("RECEIVE_MODE=2\nPUSH_PORT=127.0.0.1:0\n")
    d = case.daemon(settings).start()
    d.stop()
    said = [l for l in d.log().splitlines() if "Pushes are served from this machine only" in l]
    check(len(said) == 1 and said[0].startswith("<6>"), "said: %r" % said)


SCENARIOS = {n[len("scenario_"):]: f for n, f in globals().items() if n.startswith("scenario_")}


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("sorvikd")
    parser.add_argument("cli")
    parser.add_argument("sim")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    case = Case(args)
    try:
        SCENARIOS[args.scenario](case)
    except AssertionError as e:
        print("FAILED: %s (work folder %s)" % (e, case.work))
        return 1
    finally:
        case.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
