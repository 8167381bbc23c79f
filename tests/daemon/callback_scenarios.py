"""Callbacks of submissions as sorvikd runs: a receiver down while the rows
are sent, then a kill -9 with every callback event pending; after the
restart each event is posted until taken, in order per row, under the event
id it had before the kill, and none is lost. Run through sorvikd_test.py,
which gives its helpers."""
import http.client
import http.server
import json
import re
import sqlite3
import subprocess
import threading


class CallbackEndpoint:
    """A local receiver of callbacks: records (event id header, body) of
    every post, and answers 503 while down, else 200."""

    def __init__(self):
        self.posts, self.lock, self.down = [], threading.Lock(), True
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                doc = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with outer.lock:
                    down = outer.down
                    outer.posts.append((self.headers["X-Sorvik-Event"], doc, not down))
                self.send_response(503 if down else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/cb?token=not-shown" % self.server.server_address[1]

    def seen(self):
        with self.lock:
            return list(self.posts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def callback_rows(store):
    db = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=10)
    try:
        return db.execute("SELECT outbox_id, state, status, attempts FROM callback_event ORDER BY id").fetchall()
    finally:
        db.close()


def crash_callback(case, wait_for, check):
    endpoint = CallbackEndpoint()
    try:
        settings = case.settings("ApiListen=127.0.0.1:0\nApiToken=t\nCallbackAllow=127.0.0.1\nPostRetryDelay=0.2\n"
                                 "CallbackSecret=not-in-any-log\n")
        d = case.daemon(settings).start()
        port = d.api_port()

        def submit(body):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("POST", "/messages", body=json.dumps(body),
                      headers={"Content-Type": "application/json", "Authorization": "Bearer t"})
            r = c.getresponse()
            data = json.loads(r.read())
            c.close()
            return r.status, data

        status, answer = submit({"to": "4917", "text": "x", "callback": "http://10.0.0.1/cb"})
        check(status == 400 and "callback" in answer["error"], "a callback outside CallbackAllow: %r" % answer)
        ids = []
        for n in range(5):
            status, answer = submit({"to": "4917", "text": "callback %d" % n, "callback": endpoint.url})
            check(status == 202, "a submission with a callback was refused: %r" % answer)
            ids.append(answer["id"])
        wait_for(lambda: all(case.state(i) == "accepted" for i in ids), 60, "every row sent")
        wait_for(lambda: len(callback_rows(case.store)) >= 5 and any(r[3] > 0 for r in callback_rows(case.store)),
                 30, "callbacks failing")
        first_log = d.log()
        check(first_log.count("Callback to ") == 1 and " fails: " in first_log,
              "the log does not say once that the callback URL fails:\n" + first_log)
        d.kill()
        pending = callback_rows(case.store)
        check(all(r[2] == "pending" for r in pending), "an event not pending at the kill: %r" % pending)
        before = {}
        for header, doc, _ in endpoint.seen():
            before.setdefault(doc["id"], set()).add(header)

        with endpoint.lock:
            endpoint.down = False
        d.start()
        wait_for(lambda: all(r[2] == "posted" for r in callback_rows(case.store)), 60, "every callback posted")
        seen = endpoint.seen()
        taken = [(doc["id"], doc["state"], header) for header, doc, ok in seen if ok]
        for row in ids:
            states = [s for i, s, _ in taken if i == row]
            check(states[:1] == ["accepted"] and states.count("accepted") == 1,
                  "row %d: posted %r" % (row, states))
        events = {}
        for header, doc, _ in seen:
            check(header == doc["event_id"], "the header and the body name other events")
            events.setdefault((doc["id"], doc["state"], doc.get("report", {}).get("type")), set()).add(header)
        check(all(len(e) == 1 for e in events.values()), "an event posted under two ids: %r" % events)
        for row, headers in before.items():
            check(headers <= events.get((row, "accepted", None), set()), "row %d: another event id after the kill"
                  % row)
        check(len({next(iter(e)) for e in events.values()}) == len(events), "two events share an id")
        c = http.client.HTTPConnection("127.0.0.1", d.api_port(), timeout=30)
        c.request("GET", "/metrics", headers={"Authorization": "Bearer t"})
        metrics = c.getresponse().read().decode()
        c.close()
        posted = re.search(r'^sorvik_callback_posts_total\{result="taken"\} (\d+)$', metrics, re.M)
        check(posted and int(posted.group(1)) >= 5 and "sorvik_callback_oldest_waiting_seconds 0\n" in metrics,
              "metrics: %s" % metrics)
        out = subprocess.run([case.args.cli, "--settings", settings, "status", str(ids[0])], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        host = "127.0.0.1:%d" % endpoint.server.server_address[1]
        check(out.returncode == 0 and "Callback: " + host in out.stdout and "posted" in out.stdout and
              "not-shown" not in out.stdout, "status: %r %r" % (out.stdout, out.stderr))
        d.stop()
        check("not-in-any-log" not in first_log + d.log(), "the secret is in the log")
    finally:
        endpoint.close()
