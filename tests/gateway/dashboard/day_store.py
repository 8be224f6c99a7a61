"""Fills a qztd SQLite store (its tables made by qztd itself) with the records
of a qztsim journal as if collected over one day of the site's time zone:
each lane's first record at 00:00 of that day, the others as far after it as
the simulated device time runs on.

    day_store.py DB JOURNAL PORT=LANE[,PORT=LANE...] TIMEZONE YYYY-MM-DD
"""
import datetime
import sqlite3
import sys
import zoneinfo


def decode(payload):
    """The layout of docs/simulator.md, as qztd stores it (BCD digits as read)."""
    b = payload
    return {
        "card": int(b[0:8], 16),
        "event": int(b[8:10], 16),
        "passed_at": "20%s-%s-%sT%s:%s:%s" % (b[10:12], b[12:14], b[14:16], b[16:18], b[18:20], b[20:22]),
        "lane": int(b[22:24], 16),
        "fee": int(b[24:30]),
        "card_type": int(b[30:32], 16),
    }


def main(db, journal, ports, zone, day):
    lanes = dict(p.split("=") for p in ports.split(","))
    tz = zoneinfo.ZoneInfo(zone)
    midnight = datetime.datetime.fromisoformat(day + "T00:00:00").replace(tzinfo=tz)
    first = {}
    rows = []
    with open(journal) as f:
        for line in f:
            port, payload = line.split()
            device = lanes[port]
            fields = decode(payload)
            passed = datetime.datetime.fromisoformat(fields["passed_at"])
            first.setdefault(device, passed)
            seconds = min((passed - first[device]).total_seconds(), 86399)
            local = midnight + datetime.timedelta(seconds=seconds)
            collected = local.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            rows.append((collected, device, payload, fields))
    rows.sort(key=lambda r: (r[0], r[1]))
    con = sqlite3.connect(db)
    con.executemany(
        "INSERT INTO records (device, payload, collected_at, card, event, passed_at, lane, fee, card_type)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        [(d, p, c, f["card"], f["event"], f["passed_at"], f["lane"], f["fee"], f["card_type"])
         for c, d, p, f in rows])
    con.commit()
    con.close()
    print(len(rows))


if __name__ == "__main__":
    main(*sys.argv[1:6])
