"""Memory goes back: after hostile responses that make the filter hold tens of megabytes for
a while (one text, one tag), a child's resident memory between requests comes back near where
it stood before them, through either engine, however many workers took them at once (each
worker thread allocates from an arena of its own, which kept its peak)."""

import threading
import time

from conftest import rss_of, stream_get

MB = 1024 * 1024

HOSTILE = [
    ("comment", 5 * MB),      # a comment of 30 MB that never closes
    ("bigattr", 200 * MB),    # 200 MB inside one tag, no ">" until its end
    ("script", 3 * MB),       # a script of 33 MB that never closes
]
# The locations that rewrite comments and script text, one per engine.
WHERE = ["robx", "h5robx"]
CLIENTS = 4


def settled_rss(rob):
    # A response's pool is cleared after its last byte has gone: a moment for the last one.
    time.sleep(0.5)
    return rss_of(rob)


def test_memory_of_hostile_responses_goes_back(rob):
    # A round of ordinary pages first, so that the workers' heaps hold what ordinary
    # responses leave in them.
    for where in WHERE * CLIENTS:
        assert stream_get(rob, f"/{where}/page?size=200000").complete
    before = settled_rss(rob)

    failures = []

    def series():
        for where in WHERE:
            for kind, n in HOSTILE:
                r = stream_get(rob, f"/{where}/hostile?kind={kind}&n={n}", keep=0, timeout=300)
                if not (r.status == 200 and r.complete):
                    failures.append((where, kind, r.status))

    clients = [threading.Thread(target=series) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    assert not failures
    after = settled_rss(rob)
    growth = {pid: after.get(pid, 0) - before[pid] for pid in before}
    print(f"RSS before {sorted(v // MB for v in before.values())} MB, after "
          f"{sorted(v // MB for v in after.values())} MB")
    # Held in the workers' heaps, the four series left a child 300 MB larger than before
    # them; given back, 30-40 MB more (what the workers' heaps keep of the series' smaller
    # blocks, and the libxml2 engine's own): the bound lies between, well clear of both.
    assert max(growth.values()) < 100 * MB, growth
