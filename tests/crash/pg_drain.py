"""What the kill tests on one PostgreSQL store share: a throw-away server of
the test's own, and the gateway simulator holding messages for one account
whose confirmations now and then fail, so that some are handed out again.

    with SharedDrain(server, sim, "sorvik-pg-crash-", "text", 5000) as drain:
        drain.url, drain.env (PGPASSFILE), drain.work, drain.base (control),
        drain.ports, drain.account

Entering raises Skipped when no PostgreSQL server is installed, and
SystemExit when the server or the simulator does not start; leaving stops
both and removes the work folder (kept when SORVIK_KEEP_WORK is set).
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile

from kill_during_drain import control, wait_for

SKIPPED = 77


class Skipped(Exception):
    pass


class SharedDrain:
    account = "SHARED"

    def __init__(self, server, sim, prefix, text, messages):
        self.server, self.sim_binary, self.prefix = server, sim, prefix
        self.text, self.messages = text, messages
        self.sim = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix=self.prefix)
        # The server runs as another user (nobody, under root): it must reach
        # its own folder inside this one.
        os.chmod(self.work, 0o711)
        self.pg = os.path.join(self.work, "pg")
        started = subprocess.run([self.server, "start", self.pg], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        if started.returncode != 0:
            shutil.rmtree(self.work, ignore_errors=True)
            if started.returncode == 3:
                raise Skipped(started.stderr.strip())
            raise SystemExit("the test's PostgreSQL server did not start: " + started.stderr)
        self.url = started.stdout.strip()
        self.env = dict(os.environ, PGPASSFILE=os.path.join(self.pg, "pgpass"))
        try:
            port_file = os.path.join(self.work, "ports.json")
            self.sim = subprocess.Popen([self.sim_binary, "--port-file", port_file, "--receive-hold", "200",
                                         "--redeliver-after", "500"], stdout=subprocess.DEVNULL)
            wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, 20, "the simulator")
            with open(port_file) as f:
                self.ports = json.load(f)
            self.base = "http://127.0.0.1:%d" % self.ports["control_port"]
            control(self.base, "/faults", {"account": self.account,
                                           "faults": [{"kind": "reset", "operation": "confirm", "rate": 0.05}]})
            control(self.base, "/enqueue", {"account": self.account, "kind": "text", "from": "4917000",
                                            "to": "1234", "text": self.text, "count": self.messages})
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        if self.sim is not None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
        subprocess.run([self.server, "stop", self.pg])
        if os.environ.get("SORVIK_KEEP_WORK"):
            print("work folder kept: " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)
        return False
