"""What runs on the bed's hosts: a throw-away PostgreSQL server, the gateway
simulator and sorvikd, each on its host's own address.

    pg = PgServer(bed, "pg")            # pg.url, pg.env (PGPASSFILE)
    sim = GatewaySim(bed, "sim", binary) # sim.url, sim.control(path, body)
    Sorvikd(bed, "a", binary, pg, sim, account, handler).start()

The PostgreSQL server runs as nobody, as scripts/pg-test-server runs one,
but listens on its host's address (scripts/pg-test-server listens on
loopback only) and lets in the bed's subnet. Each stops with the bed.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

import netbed

PG_PORT = 5432
SIM_PORT = 8080
SIM_CONTROL_PORT = 8081


class NoPostgres(Exception):
    pass


def pg_bin():
    """The newest installed PostgreSQL server's bin folder, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: [int(x) for x in p.split("/")[4].split(".") if x.isdigit()])
    return os.path.dirname(found[-1]) if found else None


def psql():
    found = shutil.which("psql")
    if found:
        return found
    folder = pg_bin()
    return os.path.join(folder, "psql") if folder and os.path.exists(os.path.join(folder, "psql")) else None


def wait_for(condition, limit, what, step=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %ss waiting for %s" % (limit, what))
        time.sleep(step)


class PgServer:
    def __init__(self, bed, host):
        self.bed, self.host = bed, host
        self.bin = pg_bin()
        if not self.bin:
            raise NoPostgres("no PostgreSQL server installed (postgresql)")
        self.dir = os.path.join(bed.work, "pg-" + host)
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o700)
        os.chown(self.dir, *self._nobody())
        self.data = os.path.join(self.dir, "data")
        address = bed.address(host)
        password = os.urandom(18).hex()
        pwfile = os.path.join(self.dir, "password")
        with open(pwfile, "w") as f:
            f.write(password + "\n")
        os.chown(pwfile, *self._nobody())
        os.chmod(pwfile, 0o600)
        self._as_server([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "sorvik",
                         "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C", "--no-sync"])
        os.remove(pwfile)
        with open(os.path.join(self.data, "pg_hba.conf"), "a") as f:
            f.write("host all all %s.0/%d scram-sha-256\n" % (netbed.SUBNET, netbed.PREFIX_LENGTH))
        self.pgpass = os.path.join(bed.work, "pgpass")
        with open(self.pgpass, "w") as f:
            f.write("%s:%d:*:sorvik:%s\n" % (address, PG_PORT, password))
        os.chmod(self.pgpass, 0o600)
        self.url = "postgresql://sorvik@%s:%d/postgres" % (address, PG_PORT)
        self.env = dict(os.environ, PGPASSFILE=self.pgpass)
        self.start()

    @staticmethod
    def _nobody():
        import pwd
        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid

    def _as_server(self, argv, timeout=120):
        out = self.bed.run(self.host, ["runuser", "-u", "nobody", "--"] + argv, timeout=timeout)
        if out.returncode:
            raise RuntimeError("%s failed: %s%s" % (os.path.basename(argv[0]), out.stdout, out.stderr))
        return out

    def _ctl(self, *words):
        return self._as_server([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l",
                                os.path.join(self.dir, "server.log"), "-w", "-t", "60"] + list(words))

    def start(self):
        self._ctl("-o", "-p %d -c listen_addresses=%s -c unix_socket_directories= -c max_connections=200" %
                  (PG_PORT, self.bed.address(self.host)), "start")

    def stop(self, mode="fast"):
        """mode "immediate" stops it hard: no checkpoint, crash recovery at
        the next start on the same data."""
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._ctl("-m", mode, "stop")

    def database(self, name):
        """A new empty database on this server; its connection string."""
        self.query(self.host, "CREATE DATABASE %s" % name)
        return self.url.rsplit("/", 1)[0] + "/" + name

    def query(self, host, sql, timeout=30, url=None):
        """sql run by psql on host (in the database url names, else the
        first); its rows, fields split on '|'."""
        tool = psql()
        if not tool:
            raise NoPostgres("no psql")
        out = self.bed.run(host, [tool, "-X", "-A", "-t", "-d", url or self.url, "-c", sql], timeout=timeout,
                           env=self.env)
        if out.returncode:
            raise RuntimeError("psql on %s: %s" % (host, out.stderr.strip()))
        return [line.split("|") for line in out.stdout.splitlines() if line]


class GatewaySim:
    def __init__(self, bed, host, binary, *options):
        self.bed, self.host = bed, host
        address = bed.address(host)
        self.url = "http://%s:%d" % (address, SIM_PORT)
        self.base = "http://%s:%d" % (address, SIM_CONTROL_PORT)
        self.log = open(os.path.join(bed.work, "sim-%s.err" % host), "w")
        self.process = bed.popen(host, [binary, "--bind", address, "--port", str(SIM_PORT), "--control-port",
                                        str(SIM_CONTROL_PORT)] + list(options), stdout=subprocess.DEVNULL,
                                 stderr=self.log)
        self.log.close()
        wait_for(self._up, 20, "the simulator on " + host, step=0.1)

    def _up(self):
        if self.process.poll() is not None:
            raise RuntimeError("the simulator ended with %d" % self.process.returncode)
        try:
            self.control("/counters", timeout=2)
            return True
        except OSError:
            return False

    def control(self, path, body=None, host=None, timeout=10):
        """A control call, made from host (the simulator's own by default)."""
        data = None if body is None else json.dumps(body).encode()

        def call():
            request = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read() or b"{}")

        return self.bed.call(host or self.host, call, timeout=timeout + 5)

    def stop(self, timeout=10):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


class Sorvikd:
    def __init__(self, bed, host, binary, pg, sim, account, handler, lease=3, url=None, client="", gateway=""):
        """url: a database of pg other than its first; client and gateway:
        more lines for the settings' two sections. handler None: received
        messages are only written to the log."""
        self.bed, self.host, self.binary, self.pg = bed, host, binary, pg
        self.settings = os.path.join(bed.work, "sorvikd-%s.ini" % host)
        self.err = os.path.join(bed.work, "sorvikd-%s.err" % host)
        with open(self.settings, "w") as f:
            f.write("[VM_WS-Client]\nReceiverTimeout=1\nStoreFile=%s\nStoreLeaseSeconds=%d\nStoreInstance=%s\n"
                    "%sRunRetryDelay=1\n%s"
                    "[VM_WS]\nBA_ID=%s\nGATEWAY_URL=%s\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n%s" %
                    (url or pg.url, lease, host, "RunOnReceive=%s %s\n" % (handler, host) if handler else "",
                     client, account, sim.url, gateway))
        self.process = None

    def start(self):
        with open(self.err, "a") as log:
            self.process = self.bed.popen(self.host, [self.binary, "--settings", self.settings],
                                          stdout=subprocess.DEVNULL, stderr=log, env=self.pg.env)
        return self

    def stop(self, timeout=30):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        return self.process.returncode if self.process else None


SKIPPED = 77  # ctest's SKIP_RETURN_CODE for the cluster tests


def skip_reason(switch, purpose, need_delay=False):
    """Why a gated case does not run here (None when it does): its switch
    not set, or the bed or PostgreSQL not to be had."""
    if os.environ.get(switch) != "1":
        return "set %s=1 to %s" % (switch, purpose)
    return netbed.unavailable(need_delay=need_delay) or (
        None if pg_bin() else "no PostgreSQL server installed (postgresql)")


def run_main(main):
    """Runs a case's main: its exit code, 1 for a bed or wait that failed."""
    try:
        sys.exit(main())
    except (TimeoutError, netbed.BedError) as e:
        print("FAILED: %s" % e)
        sys.exit(1)
