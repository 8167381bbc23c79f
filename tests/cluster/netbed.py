"""A bed of several hosts on one machine: a network namespace per host, all
joined by a bridge that lives in a namespace of its own, so that nothing of
the bed, neither an address nor a device, is ever in the machine's own
namespace and no packet of it can leave for the machine's network.

    with NetBed(["pg", "sim", "a", "b"]) as bed:
        bed.address("pg")                  # 10.236.36.11, ...
        bed.popen("a", [program, ...])     # a process on host a
        bed.run("a", [program, ...])       # ... and waited for
        bed.call("a", lambda: ...)         # Python code whose sockets are a's
        bed.partition("a", "pg"); bed.heal("a", "pg")
        bed.delay("b", 50, 10); bed.undelay("b")

Every name starts with a prefix of the run's own (its pid and a random part):
a run first removes what runs that have died left behind, and removes what it
made itself when it ends, also on an exception, SIGINT, SIGTERM or exit.

Needs root, `ip netns`, nftables for partitions, and vde_switch with
wirefilter for delays (this kernel has no netem): unavailable() says which
is missing.
"""
import atexit
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FAMILY = "sbed-"
SUBNET = "10.236.36"
PREFIX_LENGTH = 24
CLONE_NEWNET = 0x40000000
_FIRST_HOST = 11
_TABLE = "sorvikbed"

_libc = ctypes.CDLL(None, use_errno=True)


class BedError(Exception):
    pass


def unavailable(need_delay=True):
    """Why no bed can be made here, or None when it can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not shutil.which("ip"):
        return "no ip command (iproute2)"
    if subprocess.run(["ip", "netns", "list"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        return "ip netns does not work here"
    if not shutil.which("nft"):
        return "no nft command (nftables)"
    if need_delay and not (shutil.which("vde_switch") and shutil.which("wirefilter")):
        return "no vde_switch or wirefilter (vde-switch, vde-wirefilter)"
    probe = FAMILY + "probe-%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if made.returncode:
        return "cannot make a network namespace: " + made.stderr.strip()
    subprocess.run(["ip", "netns", "delete", probe], stderr=subprocess.DEVNULL)
    return None


def _sh(argv, timeout=30, check=True, stdin=None):
    out = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=timeout)
    if check and out.returncode:
        raise BedError("%s: %s" % (" ".join(argv), out.stderr.strip() or "exit %d" % out.returncode))
    return out


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _namespaces():
    out = _sh(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _ns_pids(ns):
    out = _sh(["ip", "netns", "pids", ns], check=False).stdout
    return [int(p) for p in out.split() if p.isdigit()]


def _kill_all_in(ns, grace=5.0):
    """Ends every process in the namespace: SIGTERM, then SIGKILL after grace."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = _ns_pids(ns)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _alive(p) and not _zombie(p)]
            time.sleep(0.05)
        if not pids:
            return


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def sweep_leftovers():
    """Removes namespaces and work folders of runs whose process is gone."""
    removed = []
    for ns in _namespaces():
        if not ns.startswith(FAMILY):
            continue
        owner = ns[len(FAMILY):].split("-", 1)[0]
        if owner.isdigit() and _alive(int(owner)):
            continue
        _kill_all_in(ns, grace=2.0)
        _sh(["ip", "netns", "delete", ns], check=False)
        removed.append(ns)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        if name.startswith("sorvik-" + FAMILY):
            owner = name[len("sorvik-" + FAMILY):].split("-", 1)[0]
            if owner.isdigit() and not _alive(int(owner)):
                shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
                removed.append(name)
    return removed


class NetBed:
    def __init__(self, hosts, keep_work=False):
        if not 1 <= len(hosts) <= 200 or len(set(hosts)) != len(hosts):
            raise BedError("hosts must be 1 to 200 distinct names")
        self.hosts = list(hosts)
        self.keep_work = keep_work
        self.run_id = "%d-%s" % (os.getpid(), os.urandom(2).hex())
        self.prefix = FAMILY + self.run_id + "-"
        self.net = self.prefix + "net"
        self.work = None
        self._made = []  # namespaces, in the order made
        self._processes = []
        self._daemons = []  # pids of processes that left their starter
        self._delays = {}
        self._cut = {}
        self._tables = set()
        self._closed = False
        self._lock = threading.Lock()
        self._old_handlers = {}

    # -- life ------------------------------------------------------------

    def __enter__(self):
        sweep_leftovers()
        atexit.register(self.close)
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        try:
            self.work = tempfile.mkdtemp(prefix="sorvik-" + self.prefix)
            # Servers that run as another user must reach their folders here.
            os.chmod(self.work, 0o711)
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()
        return False

    def _on_signal(self, sig, _frame):
        # Unwinds through every with-block, so each removes what it made.
        raise SystemExit(128 + sig)

    def _make(self):
        self._add_ns(self.net)
        _sh(["ip", "-n", self.net, "link", "add", "br0", "type", "bridge"])
        _sh(["ip", "-n", self.net, "link", "set", "br0", "up"])
        for i, host in enumerate(self.hosts):
            ns = self.ns(host)
            self._add_ns(ns)
            _sh(["ip", "-n", self.net, "link", "add", self._port(host), "type", "veth", "peer", "name", "eth0",
                 "netns", ns])
            _sh(["ip", "-n", self.net, "link", "set", self._port(host), "master", "br0", "up"])
            _sh(["ip", "-n", ns, "link", "set", "eth0", "address", self.mac(host)])
            _sh(["ip", "-n", ns, "addr", "add", "%s/%d" % (self.address(host), PREFIX_LENGTH), "dev", "eth0"])
            _sh(["ip", "-n", ns, "link", "set", "eth0", "up"])
            _sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        # Static neighbours: no ARP through a delayed link, none lost to a cut.
        for host in self.hosts:
            for peer in self.hosts:
                if peer != host:
                    _sh(["ip", "-n", self.ns(host), "neigh", "replace", self.address(peer), "lladdr",
                         self.mac(peer), "dev", "eth0", "nud", "permanent"])
        for host in self.hosts:
            routes = _sh(["ip", "-n", self.ns(host), "-4", "route", "show"]).stdout
            if "default" in routes:
                raise BedError("host %s has a default route: %s" % (host, routes))

    def _add_ns(self, ns):
        _sh(["ip", "netns", "add", ns])
        self._made.append(ns)

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
        # A second signal must not cut the removal short: it is bounded anyway.
        if threading.current_thread() is threading.main_thread():
            for sig in self._old_handlers:
                signal.signal(sig, signal.SIG_IGN)
        errors = []
        for process in self._processes:
            if process.poll() is None:
                process.terminate()
        deadline = time.monotonic() + 5
        for process in self._processes:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
        for ns in reversed(self._made):
            _kill_all_in(ns)
            out = _sh(["ip", "netns", "delete", ns], check=False)
            if out.returncode and ns in _namespaces():
                errors.append("%s: %s" % (ns, out.stderr.strip()))
        self._made = []
        if self.work and not self.keep_work:
            shutil.rmtree(self.work, ignore_errors=True)
        elif self.work:
            print("bed work folder kept: " + self.work, file=sys.stderr)
        atexit.unregister(self.close)
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        if errors:
            raise BedError("could not remove: " + "; ".join(errors))

    def leftovers(self):
        """What of this run is still there (empty after close)."""
        found = [ns for ns in _namespaces() if ns.startswith(self.prefix)]
        found += ["pid %d" % p.pid for p in self._processes if p.poll() is None]
        found += ["pid %d" % p for p in self._daemons if _alive(p) and not _zombie(p)]
        if self.work and os.path.exists(self.work) and not self.keep_work:
            found.append(self.work)
        return found

    # -- names -----------------------------------------------------------

    def ns(self, host):
        return self.prefix + host

    def index(self, host):
        return self.hosts.index(host)

    def address(self, host):
        return "%s.%d" % (SUBNET, _FIRST_HOST + self.index(host))

    def mac(self, host):
        return "02:53:42:00:%02x:%02x" % divmod(_FIRST_HOST + self.index(host), 256)

    def _port(self, host):
        return "h%d" % self.index(host)

    # -- processes -------------------------------------------------------

    def command(self, host, argv):
        return ["ip", "netns", "exec", self.ns(host)] + list(argv)

    def popen(self, host, argv, **kwargs):
        """A process on the host, ended when the bed closes if still running."""
        process = subprocess.Popen(self.command(host, argv), **kwargs)
        self._processes.append(process)
        return process

    def run(self, host, argv, timeout=60, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("text", True)
        return subprocess.run(self.command(host, argv), timeout=timeout, **kwargs)

    def call(self, host, function, timeout=60):
        """function() run on a thread inside the host's network namespace:
        the sockets it makes are the host's, also when used afterwards."""
        result = {}

        def body():
            try:
                fd = os.open("/run/netns/" + self.ns(host), os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns into " + self.ns(host))
                finally:
                    os.close(fd)
                result["value"] = function()
            except BaseException as e:  # handed to the caller below
                result["error"] = e

        thread = threading.Thread(target=body, daemon=True)
        thread.start()
        thread.join(timeout)
        if thread.is_alive():
            raise BedError("call on %s took more than %ss" % (host, timeout))
        if "error" in result:
            raise result["error"]
        return result.get("value")

    # -- faults ----------------------------------------------------------

    def partition(self, host, peer):
        """Cuts host and peer apart: each drops what comes from the other as
        it arrives, so that for both senders the packets leave as usual and
        vanish on the way, as on a real network (a drop on the way out would
        tell the sender at once and spare it TCP's backoff)."""
        for here, there in ((host, peer), (peer, host)):
            self._drop_from(here, there, "add")
        self._cut.setdefault(host, set()).add(peer)
        self._cut.setdefault(peer, set()).add(host)

    def heal(self, host, peer=None):
        """Ends the partition of host from peer (from every peer: None)."""
        for other in sorted(self._cut.get(host, set())):
            if peer is None or other == peer:
                for here, there in ((host, other), (other, host)):
                    self._drop_from(here, there, "delete")
                self._cut[host].discard(other)
                self._cut[other].discard(host)

    def _drop_from(self, host, peer, verb):
        ns = self.ns(host)
        if host not in self._tables:
            rules = ("table inet %s {\n set cut { type ipv4_addr; }\n"
                     " chain in { type filter hook input priority -10; policy accept; ip saddr @cut drop; }\n}\n"
                     % _TABLE)
            _sh(["ip", "netns", "exec", ns, "nft", "-f", "-"], stdin=rules)
            self._tables.add(host)
        _sh(["ip", "netns", "exec", ns, "nft", verb, "element", "inet", _TABLE, "cut", "{ %s }" % self.address(peer)])

    def delay(self, host, ms, jitter_ms=0):
        """Delays both directions of host's link by ms (+- jitter_ms): the
        link goes through a hub and wirefilter between two taps."""
        if host in self._delays:
            self.undelay(host)
        i = self.index(host)
        port, inner, tap_a, tap_b = self._port(host), "d%d" % i, "ta%d" % i, "tb%d" % i
        folder = os.path.join(self.work, "vde-" + host)
        os.makedirs(folder, exist_ok=True)
        sock = os.path.join(folder, "sock")
        net = ["ip", "-n", self.net]
        _sh(net + ["link", "add", inner, "type", "bridge"])
        _sh(net + ["link", "set", inner, "up"])
        for tap in (tap_a, tap_b):
            _sh(net + ["tuntap", "add", "dev", tap, "mode", "tap"])
        _sh(net + ["link", "set", port, "nomaster"])
        _sh(net + ["link", "set", port, "master", inner])
        _sh(net + ["link", "set", tap_a, "master", inner, "up"])
        _sh(net + ["link", "set", tap_b, "master", "br0", "up"])
        pidfile = os.path.join(folder, "switch.pid")
        with open(os.path.join(folder, "switch.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", self.net, "vde_switch", "--daemon", "--hub", "--tap", tap_a,
                            "--sock", sock, "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, timeout=30, check=True)
        self._wait(lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0 and
                   os.path.exists(os.path.join(sock, "ctl")), 10, "vde_switch on " + host)
        with open(pidfile) as f:
            switch = int(f.read().split()[0])
        delay = "%d+%d" % (ms, jitter_ms) if jitter_ms else "%d" % ms
        # wirefilter ends when its standard input closes: a pipe of ours that
        # is never written keeps it open; never through dpipe, which damages
        # packets.
        with open(os.path.join(folder, "wirefilter.log"), "w") as log:
            wire = subprocess.Popen(["ip", "netns", "exec", self.net, "wirefilter", "-v", sock + ":tap://" + tap_b,
                                     "-d", delay], stdin=subprocess.PIPE, stdout=log, stderr=log,
                                    start_new_session=True)
        self._processes.append(wire)
        self._daemons.append(switch)
        self._delays[host] = (switch, wire, folder)
        time.sleep(0.3)
        if wire.poll() is not None:
            raise BedError("wirefilter for %s ended at once: see %s" % (host, folder))

    def undelay(self, host):
        switch, wire, folder = self._delays.pop(host)
        wire.terminate()
        try:
            wire.wait(timeout=5)
        except subprocess.TimeoutExpired:
            wire.kill()
            wire.wait(timeout=5)
        try:
            os.kill(switch, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self._wait(lambda: not _alive(switch) or _zombie(switch), 5, "vde_switch of %s to end" % host)
        i = self.index(host)
        net = ["ip", "-n", self.net]
        _sh(net + ["link", "set", self._port(host), "nomaster"])
        _sh(net + ["link", "set", self._port(host), "master", "br0"])
        for device in ("ta%d" % i, "tb%d" % i, "d%d" % i):
            _sh(net + ["link", "delete", device], check=False)
        shutil.rmtree(folder, ignore_errors=True)

    @staticmethod
    def _wait(condition, limit, what):
        deadline = time.monotonic() + limit
        while not condition():
            if time.monotonic() > deadline:
                raise BedError("timed out waiting for " + what)
            time.sleep(0.05)
