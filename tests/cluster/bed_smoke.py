#!/usr/bin/env python3
"""The bed itself: PostgreSQL and the gateway simulator on hosts of their
own are reached from two instance hosts; a partition stops a TCP connection
and a new one, and the heal lets the held bytes through on the same
connection; a delayed link's round trip is at least its delay, and back to
fast once the delay is taken off; nothing of the run is left at the end.

    bed_smoke.py GATEWAY_SIM

Exits 77 (skipped) where the bed cannot be made: not root, no ip netns, no
nftables or vde tools, no PostgreSQL server.
"""
import os
import socket
import subprocess
import sys
import threading
import time

import netbed
import services

SKIPPED = services.SKIPPED
ECHO_PORT = 9000
DELAY_MS, JITTER_MS = 50, 10


def check(condition, text):
    if not condition:
        raise AssertionError(text)


class Echo:
    """A TCP echo server on a host, on a thread of the test."""

    def __init__(self, bed, host):
        address = bed.address(host)

        def listen():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, ECHO_PORT))
            s.listen(8)
            s.settimeout(0.2)
            return s

        self.server = bed.call(host, listen)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        conn.settimeout(30)
        with conn:
            try:
                while not self.stopping.is_set():
                    data = conn.recv(4096)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.server.close()


def connect(bed, host, peer, timeout):
    def make():
        return socket.create_connection((bed.address(peer), ECHO_PORT), timeout=timeout)

    return bed.call(host, make, timeout=timeout + 5)


def round_trip(conn, payload=b"x"):
    started = time.monotonic()
    conn.sendall(payload)
    got = b""
    while len(got) < len(payload):
        chunk = conn.recv(4096)
        if not chunk:
            raise AssertionError("echo connection closed")
        got += chunk
    return time.monotonic() - started


def best_round_trip(bed, host, peer, count=5):
    with connect(bed, host, peer, 5) as conn:
        conn.settimeout(5)
        return min(round_trip(conn) for _ in range(count))


def links():
    """The names of the devices in the machine's own namespace."""
    out = subprocess.run(["ip", "-o", "link", "show"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {line.split(":")[1].strip() for line in out.splitlines() if ":" in line}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    sim_binary = sys.argv[1]
    reason = netbed.unavailable() or (None if services.pg_bin() else "no PostgreSQL server installed (postgresql)")
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    root_links = links()

    bed = netbed.NetBed(["pg", "sim", "a", "b"], keep_work=bool(os.environ.get("SORVIK_KEEP_WORK")))
    with bed:
        pg = services.PgServer(bed, "pg")
        try:
            sim = services.GatewaySim(bed, "sim", sim_binary)
            for host in ("a", "b"):
                rows = pg.query(host, "SELECT inet_client_addr()")
                check(rows == [[bed.address(host)]], "PostgreSQL from %s answered %r" % (host, rows))
                counters = sim.control("/counters", host=host)
                check("pending" in counters, "the simulator from %s answered %r" % (host, counters))
            print("reached: PostgreSQL at %s and the simulator at %s from a and b" % (pg.url, sim.url))

            echo = Echo(bed, "sim")
            try:
                with connect(bed, "a", "sim", 5) as held:
                    held.settimeout(1.5)
                    round_trip(held, b"before")
                    bed.partition("a", "sim")
                    try:
                        round_trip(held, b"during")
                        raise AssertionError("an echo came through the partition")
                    except socket.timeout:
                        pass
                    try:
                        connect(bed, "a", "sim", 1.5).close()
                        raise AssertionError("a new connection was made through the partition")
                    except (socket.timeout, TimeoutError):
                        pass
                    check(best_round_trip(bed, "b", "sim") < 1, "b lost the simulator in a's partition")
                    bed.heal("a", "sim")
                    # The bytes sent during the cut arrive with TCP's next retransmission.
                    held.settimeout(20)
                    started = time.monotonic()
                    got = b""
                    while len(got) < len(b"during"):
                        try:
                            chunk = held.recv(64)
                        except socket.timeout:
                            raise AssertionError("what was sent during the cut did not come after the heal")
                        check(chunk, "connection closed after the heal")
                        got += chunk
                    healed = time.monotonic() - started
                    check(got == b"during", "after the heal came %r" % got)
                    round_trip(held, b"after")
                print("partition: held connection stalled, new connection refused, b unaffected; "
                      "after the heal the held bytes came in %.2f s" % healed)

                fast = best_round_trip(bed, "b", "sim")
                bed.delay("b", DELAY_MS, JITTER_MS)
                slow = best_round_trip(bed, "b", "sim")
                other = best_round_trip(bed, "a", "sim")
                counters = sim.control("/counters", host="b")
                check("pending" in counters, "the simulator over the delayed link answered %r" % counters)
                bed.undelay("b")
                back = best_round_trip(bed, "b", "sim")
                print("delay %d+-%d ms on b's link: round trip %.1f ms before, %.1f ms delayed (a: %.1f ms), "
                      "%.1f ms after" % (DELAY_MS, JITTER_MS, fast * 1e3, slow * 1e3, other * 1e3, back * 1e3))
                check(slow >= DELAY_MS / 1e3, "the delayed round trip %.1f ms is under %d ms" % (slow * 1e3, DELAY_MS))
                check(other < DELAY_MS / 1e3 and back < DELAY_MS / 1e3,
                      "a round trip without the delay is slow: a %.1f ms, b after %.1f ms" % (other * 1e3, back * 1e3))
            finally:
                echo.close()
        finally:
            pg.stop()
    left = bed.leftovers()
    check(not left, "left behind: %r" % left)
    new_links = sorted(links() - root_links)
    check(not new_links, "new devices in the machine's namespace: %r" % new_links)
    print("nothing left: no namespace, process or work folder of the run")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, TimeoutError, netbed.BedError) as e:
        print("FAILED: %s" % e)
        sys.exit(1)
