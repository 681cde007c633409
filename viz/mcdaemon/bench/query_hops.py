#!/usr/bin/env python3
"""Where one query of monitord_query_bench's one-client row spends its time.

Reads `perf sched timehist -w` output on standard input, recorded over a run
of the row alone:

    perf sched record -a -o q.data -- tools/sandbox \\
        build/bin/monitord_query_bench 4 1
    perf sched timehist -i q.data -w | viz/mcdaemon/bench/query_hops.py

A query is four wake-ups in a ring: on the hub's road the client wakes the
hub, the hub its manager, the manager the hub and the hub the client; on the
floor the client wakes the relay, the relay the echo, the echo the relay and
the relay the client.  A hop is the time from one of those wake-ups to the
next: the woken process's scheduling delay, then its work up to its own
wake-up call.  Wake-ups off the ring (the floor's relay waking the echo or
a client whose write space its read freed) are skipped.  Prints each hop's
median and middle-80% mean, their sum, and each process's scheduling delay.
"""
import re
import statistics
import sys
from collections import Counter, defaultdict

WAKE = re.compile(r"^\s*([\d.]+)\s+\[\d+\]\s+(\S+)\s+awakened: (\S+)")
SWITCH = re.compile(r"^\s*[\d.]+\s+\[\d+\]\s+(\S+)\s+[\d.]+\s+([\d.]+)\s+[\d.]+\s*$")


def name(task):
    return task.split("[")[0]


def is_thread(task):
    return "/" in task


def busiest(pairs, waker_ok, wakee_ok, pick):
    found = [(n, p) for p, n in pairs.items() if waker_ok(p[0]) and wakee_ok(p[1])]
    if not found:
        sys.exit("no such wake-ups in the input: record the one-client row")
    return pick(max(found)[1])


def ring_hops(events, ring):
    """The intervals between consecutive wake-ups of `ring` (a list of
    (wakers, wakees) sets), by the position of the wake-up ending each."""
    out = defaultdict(list)
    pos, last = 0, None
    for t, waker, wakee in events:
        wakers, wakees = ring[pos]
        if waker in wakers and wakee in wakees:
            if last is not None:
                out[pos].append((t - last) * 1e6)
            last, pos = t, (pos + 1) % len(ring)
        elif waker in ring[0][0] and wakee in ring[0][1]:
            # A new query where the last one should have gone on (a lost
            # event): start again from it.
            last, pos = t, 1
    return out


def summary(values):
    if not values:
        return float("nan"), float("nan")
    s = sorted(values)
    cut = len(s) // 10
    middle = s[cut : len(s) - cut] or s
    return statistics.median(s), statistics.fmean(middle)


def main():
    events, delays = [], defaultdict(list)
    for line in sys.stdin:
        m = WAKE.match(line)
        if m:
            events.append((float(m.group(1)), m.group(2), m.group(3)))
            continue
        m = SWITCH.match(line)
        if m:
            delays[m.group(1)].append(float(m.group(2)) * 1000)
    pairs = Counter((a, b) for _, a, b in events)
    bench = lambda t: name(t) == "monitord_query_"
    hub = busiest(pairs, lambda a: name(a) == "monitord", lambda b: name(b) == "samplerm",
                  lambda p: p[0])
    manager = {b for a, b in pairs if a == hub and name(b) == "samplerm"}
    hub_clients = {b for (a, b), n in pairs.items() if a == hub and bench(b) and n > 100}
    relay = busiest(pairs, lambda a: bench(a) and not is_thread(a),
                    lambda b: bench(b) and is_thread(b) and b not in hub_clients, lambda p: p[0])
    floor_clients = {b for (a, b), n in pairs.items() if a == relay and is_thread(b) and n > 100}
    echo = busiest(pairs, lambda a: a == relay, lambda b: bench(b) and not is_thread(b),
                   lambda p: p[1])
    rows = [
        ("hub's road", [(hub_clients, {hub}), ({hub}, manager), (manager, {hub}),
                        ({hub}, hub_clients)], ["client", "hub out", "manager", "hub back"]),
        ("floor", [(floor_clients, {relay}), ({relay}, {echo}), ({echo}, {relay}),
                   ({relay}, floor_clients)], ["client", "relay out", "echo", "relay back"]),
    ]
    for title, ring, hops in rows:
        got = ring_hops(events, ring)
        print("%s: %d queries" % (title, len(got[0])))
        total_median = total_mean = 0.0
        # The interval that ends at wake-up p is the hop of the process the
        # wake-up before it woke: position 0 (the client wakes the hub or
        # relay) ends the client's hop.
        for p, hop in enumerate(hops):
            median, mean = summary(got[p])
            total_median += median
            total_mean += mean
            print("  %-10s median %5.1f us, middle mean %5.1f us" % (hop, median, mean))
        print("  one query  medians %5.1f us, middle means %5.1f us" % (total_median, total_mean))
    for label, tasks in [("hub", {hub}), ("manager", manager), ("hub's clients", hub_clients),
                         ("relay", {relay}), ("echo", {echo}), ("floor's clients", floor_clients)]:
        median, mean = summary([d for t in tasks for d in delays.get(t, [])])
        print("scheduling delay, %-15s median %4.1f us, middle mean %4.1f us" % (label, median, mean))


if __name__ == "__main__":
    main()
