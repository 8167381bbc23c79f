"""A long message of sorvikd's outbox as it runs: SIGKILL between its parts,
then a restart. Run through sorvikd_test.py, which gives its helpers."""
import re
import sqlite3
import time

# 150 characters of Cyrillic: UCS-2, three parts.
LONG_TEXT = "Привет мир" * 15


def part_rows(case, row):
    db = sqlite3.connect("file:%s?mode=ro" % case.store, uri=True, timeout=10)
    try:
        return [(r[0], r[1]) for r in
                db.execute("SELECT msg_id, accepted FROM outbox_part WHERE outbox_id = ? ORDER BY idx", (row,))]
    finally:
        db.close()


def part_sends(case):
    """(msgID, header) of every send of a part the simulator took, in order."""
    out = []
    for entry in case.sim.control("/log"):
        if entry["operation"] == "send":
            m = re.search(r" msgID=(.*) header=([0-9A-F]+) multiPart=", entry["summary"])
            if m:
                out.append((m.group(1), m.group(2)))
    return out


def crash_parts(case, wait_for, check):
    """SIGKILL with part 2 of 3 in flight: after the restart parts 2 and 3
    go, part 2 with its id, part 1 never again, and no id no part has."""
    settings = case.settings("OutboxRetryDelay=0.2\n")
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 1500, "faults": []})
    d = case.daemon(settings).start()
    row = case.queue(settings, LONG_TEXT)[0]
    wait_for(lambda: [a for _, a in part_rows(case, row)] == [1, 0, 0], 30, "part 1 accepted")
    time.sleep(0.5)  # part 2 is with the gateway
    d.kill()
    made = [m for m, _ in part_rows(case, row)]
    check(len(made) == 3 and len(set(made)) == 3, "parts made: %r" % made)
    check(case.rows()[row]["msg_id"] == made[0], "the row's id is not its first part's")
    case.sim.control("/faults", {"account": "ACC", "latency_ms": 0, "faults": []})
    d.start()
    wait_for(lambda: case.state(row) == "accepted", 30, "the row accepted after the restart")
    d.stop()
    check(part_rows(case, row) == [(m, 1) for m in made], "parts after: %r" % part_rows(case, row))
    sends = part_sends(case)
    ids = [m for m, _ in sends]
    check(set(ids) == set(made), "ids sent that no part has: %r" % ids)
    check(ids.count(made[0]) == 1, "part 1 sent %d times" % ids.count(made[0]))
    check(1 <= ids.count(made[1]) <= 2, "part 2, in flight, sent %d times" % ids.count(made[1]))
    check(ids.count(made[2]) == 1, "part 3 sent %d times" % ids.count(made[2]))
    check(ids == sorted(ids, key=made.index), "parts out of order: %r" % ids)
    headers = {m: h for m, h in sends}
    reference = headers[made[0]][4:6]
    check([headers[m] for m in made] == ["0003%s030%d" % (reference, i) for i in (1, 2, 3)],
          "headers: %r" % [headers[m] for m in made])
