"""Memory and latency of streaming: the front-end child's resident set while one client
fetches the 200 MB page (velmark's two engines beside the plain proxy), and the time to the
first byte of the 20 MB page.

    streaming.py MODULE CORPUSDIR OUT.json"""

import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

TTFB_RUNS = 9
PREFIXES = ("plain", "velmark", "velmark-html5")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def request(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    return s


def fetch(port, path):
    """Reads the whole response as fast as it comes; returns (seconds to the first byte,
    seconds in all, bytes received)."""
    t0 = time.perf_counter()
    s = request(port, path)
    first = None
    total = 0
    with s:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            if first is None:
                first = time.perf_counter() - t0
            total += len(b)
    return first, time.perf_counter() - t0, total


def ttfb(port, path):
    """Seconds from sending the request to the first byte of the body's first data (the
    status line is not enough: a filter could send headers long before any content)."""
    t0 = time.perf_counter()
    s = request(port, path)
    got = b""
    first = None
    with s:
        # The rest is read too, so that no aborted response is still being filtered in the
        # child while the next one is timed.
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            if first is None:
                got += b
                head, sep, body = got.partition(b"\r\n\r\n")
                # Past the chunk-size line of a chunked body, or any byte of a plain one.
                if sep and (b"\r\n" in body if b"chunked" in head.lower() else body):
                    first = time.perf_counter() - t0
                    got = b""
    return first


def watch_rss(pid, stop, samples):
    while not stop.is_set():
        try:
            samples.append((time.perf_counter(), rss_kib(pid)))
        except OSError:
            return
        time.sleep(0.01)


def main():
    module, corpus, out_path = sys.argv[1:4]
    with open(os.path.join(corpus, "origin.txt")) as f:
        origin = f.read().strip()
    back = servers.back_end(corpus, None)
    back.port = int(origin.rsplit(":", 1)[1])
    # One child with few threads: the figure is that child's, and nothing else runs in it.
    front = servers.httpd_front(
        "stream", module, origin, "",
        mpm="StartServers 1\nServerLimit 1\nThreadsPerChild 4\nThreadLimit 4\n"
            "MaxRequestWorkers 4\nMinSpareThreads 1\nMaxSpareThreads 4\n")
    results = {"rss": {}, "ttfb": {}}
    try:
        back.start()
        front.start()
        child = front.child_pids()[0]
        for prefix in PREFIXES:
            fetch(front.port, f"/{prefix}/100k.html")      # the child's threads and pools up
            base = rss_kib(child)
            stop = threading.Event()
            samples = []
            w = threading.Thread(target=watch_rss, args=(child, stop, samples))
            w.start()
            first, total_s, n = fetch(front.port, f"/{prefix}/200m.html")
            stop.set()
            w.join()
            t0 = samples[0][0] if samples else 0
            results["rss"][prefix] = {
                "base_kib": base, "peak_kib": max(r for _, r in samples),
                "growth_kib": max(r for _, r in samples) - base, "bytes": n,
                "seconds": total_s, "samples": [(t - t0, r) for t, r in samples]}
            print(f"  {prefix:13} 200 MB: {n} bytes in {total_s:.2f} s, RSS {base} -> "
                  f"{results['rss'][prefix]['peak_kib']} KiB", flush=True)
        for prefix in PREFIXES:
            times = [ttfb(front.port, f"/{prefix}/20m.html") for _ in range(TTFB_RUNS)]
            results["ttfb"][prefix] = {"median": statistics.median(times), "all": times}
            print(f"  {prefix:13} 20 MB TTFB median {statistics.median(times) * 1e3:.3f} ms",
                  flush=True)
    finally:
        front.remove()
        back.remove()
    with open(out_path, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
