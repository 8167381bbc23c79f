"""Posts of sorvikd to a URL as it runs: a kill right after a post's answer
posts that item again at most once, a kill before the answer posts it again,
each under its event id; /metrics counts them. Run through sorvikd_test.py,
which gives its helpers."""
import http.server
import json
import re
import sqlite3
import threading
import time
import urllib.request


class PostEndpoint:
    """A local receiver of posts: answers 200 and records (event id header,
    msgid, event_id of the body) after the answer went out; after_answer,
    when set, is called then with the body. before_answer, when set, is
    called first: true records the post and leaves it unanswered."""

    def __init__(self):
        self.posts, self.lock, self.after_answer, self.before_answer = [], threading.Lock(), None, None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                doc = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with outer.lock:
                    hook = outer.before_answer
                if hook and hook(doc):
                    with outer.lock:
                        outer.posts.append((self.headers["X-Sorvik-Event"], doc["msgid"], doc["event_id"]))
                    self.close_connection = True
                    return
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.wfile.flush()
                with outer.lock:
                    outer.posts.append((self.headers["X-Sorvik-Event"], doc["msgid"], doc["event_id"]))
                    hook = outer.after_answer
                if hook:
                    hook(doc)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/received" % self.server.server_address[1]

    def msg_ids(self):
        with self.lock:
            return [p[1] for p in self.posts]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def crash_post(case, wait_for, check):
    endpoint = PostEndpoint()
    try:
        settings = case.settings("PostOnReceive=%s\nPostRetryDelay=0.2\nCallbackSecret=not-in-any-log\n"
                                 "ApiListen=127.0.0.1:0\nApiToken=t\n" % endpoint.url)
        msg_ids = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                                "text": "post me", "count": 4})["ids"]
        d = case.daemon(settings)

        def kill_on_second(doc):
            if doc["msgid"] == msg_ids[1] and endpoint.after_answer:
                endpoint.after_answer = None
                d.kill()  # the answer is out; the mark may not be

        def kill_before_fourth(doc):
            if doc["msgid"] != msg_ids[3] or not endpoint.before_answer:
                return False
            endpoint.before_answer = None
            d.kill()  # never answered: it must be posted again
            return True

        endpoint.after_answer = kill_on_second
        d.start(expect_running=False)
        wait_for(lambda: d.process.poll() is not None, 30, "the kill after the second post")
        endpoint.before_answer = kill_before_fourth
        d.start(expect_running=False)
        wait_for(lambda: d.process.poll() is not None, 30, "the kill before the fourth answer")
        d.start()
        wait_for(lambda: set(endpoint.msg_ids()) >= set(msg_ids), 60, "every message posted")
        wait_for(lambda: case.unhandled() == 0, 30, "every message marked handled")
        request = urllib.request.Request("http://127.0.0.1:%d/metrics" % d.api_port(),
                                         headers={"Authorization": "Bearer t"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            metrics = answer.read().decode()
        taken = re.search(r'^sorvik_posts_total\{result="taken"\} (\d+)$', metrics, re.M)
        check(taken and int(taken.group(1)) >= 1 and "sorvik_post_oldest_waiting_seconds 0\n" in metrics,
              "metrics: %s" % metrics)
        d.stop()
        seen = endpoint.msg_ids()
        firsts = [m for i, m in enumerate(seen) if m not in seen[:i]]
        check(firsts == msg_ids, "posted out of order: %r" % seen)
        # The kill after the second answer lands while one post is in
        # flight: the second (its mark not yet made) or, when the service
        # was quicker than the signal, the third. That one alone goes again.
        again = seen.count(msg_ids[1]) + seen.count(msg_ids[2]) - 2
        check(again in (0, 1) and seen.count(msg_ids[1]) >= 1 and seen.count(msg_ids[2]) >= 1,
              "after the first kill %d posted again: %r" % (again, seen))
        check(seen.count(msg_ids[3]) == 2, "the one unanswered was posted %d times" % seen.count(msg_ids[3]))
        check(seen.count(msg_ids[0]) == 1, "%s was posted %d times" % (msg_ids[0], seen.count(msg_ids[0])))
        with endpoint.lock:
            events = {}
            for header, msg_id, body_event in endpoint.posts:
                check(header == body_event, "the header and the body name other events")
                events.setdefault(msg_id, set()).add(header)
        check(all(len(e) == 1 for e in events.values()), "an item was posted under two event ids: %r" % events)
        check(len({next(iter(e)) for e in events.values()}) == len(msg_ids), "two items share an event id")
        # A third start posts nothing: all of it was marked handled.
        d.start()
        time.sleep(1.5)
        d.stop()
        check(endpoint.msg_ids() == seen, "posted again after a clean stop")
        check("not-in-any-log" not in d.log(), "the secret is in the log")
    finally:
        endpoint.close()


def post_in_flight(case, wait_for, check):
    """PostInFlight=4: four posts held at once and never a fifth; a stop with
    four held leaves them unhandled, a kill with four held too, and each
    start posts them again; every item is answered, and once only."""
    endpoint = PostEndpoint()
    state = {"hold": True, "now": 0, "most": 0, "held": [], "answered": []}
    release = threading.Event()

    def hold(doc):
        with endpoint.lock:
            if not state["hold"]:
                return False
            state["now"] += 1
            state["most"] = max(state["most"], state["now"])
            state["held"].append(doc["msgid"])
        release.wait(30)
        with endpoint.lock:
            state["now"] -= 1
        return True  # never answered

    def answered(doc):
        with endpoint.lock:
            state["answered"].append(doc["msgid"])

    def held():
        with endpoint.lock:
            return list(state["held"])

    def marked():
        db = sqlite3.connect("file:%s?mode=ro" % case.store, uri=True, timeout=10)
        try:
            return {r[0] for r in db.execute("SELECT msg_id FROM inbox WHERE processed_at IS NOT NULL")}
        finally:
            db.close()

    try:
        endpoint.before_answer, endpoint.after_answer = hold, answered
        settings = case.settings("PostOnReceive=%s\nPostRetryDelay=0.2\nPostInFlight=4\n" % endpoint.url)
        msg_ids = case.sim.control("/enqueue", {"account": "ACC", "kind": "text", "from": "4917000", "to": "1234",
                                                "text": "post me", "count": 12})["ids"]
        d = case.daemon(settings)
        d.start()
        wait_for(lambda: len(held()) >= 4, 30, "four posts in flight")
        time.sleep(1.0)
        first = held()
        check(len(first) == 4 and state["most"] == 4, "held at once: %r, most %d" % (first, state["most"]))
        d.stop()
        release.set()
        check(not (marked() & set(first)), "a post broken by the stop was marked handled: %r" % marked())
        # The next start posts those four again first; a kill with four held.
        release.clear()
        d.start()
        wait_for(lambda: len(held()) >= 8, 30, "four posts in flight after the restart")
        time.sleep(1.0)
        second = held()[4:]
        check(len(second) == 4 and set(second) == set(first), "held after the restart: %r" % second)
        d.kill()
        release.set()
        with endpoint.lock:
            state["hold"] = False
        d.start()
        wait_for(lambda: set(state["answered"]) >= set(msg_ids), 60, "every message answered")
        wait_for(lambda: case.unhandled() == 0, 30, "every message marked handled")
        d.stop()
        with endpoint.lock:
            got = list(state["answered"])
        check(sorted(got) == sorted(msg_ids), "answered other than once each: %r" % got)
        check(state["most"] <= 4, "more than four posts at once: %d" % state["most"])
    finally:
        release.set()
        endpoint.close()
