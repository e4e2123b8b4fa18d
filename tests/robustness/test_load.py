"""Load and soak on loopback: wrk through the proxy over a mixed corpus with rules and
VelmarkExtended on; and one very large page streaming through with flat memory."""

import os
import re
import subprocess
import time

import pytest
from conftest import LONG, Memory, rss_of, stream_get
from rob_backend import page

MB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))

# 10 KB to 1 MB, spaced evenly on a log scale.
SIZES = [int(10_000 * (100 ** (i / 11))) for i in range(12)]


def corpus(rob, where="load"):
    paths = []
    for i, size in enumerate(SIZES):
        body = b"".join(page(size))
        if i % 3 == 1:
            body = body.replace(b"<p ", b"<p onclick=\"go('http://back.example/e')\" ")
        paths.append(rob.gen_file(f"load/p{i}.html", body).replace("/gen/", f"/{where}/", 1))
    return paths


def wrk(rob, paths, seconds, connections=64):
    script = os.path.join(rob.dir, "paths.lua")
    with open(script, "w") as f:
        f.write("paths = {" + ",".join(f'"{p}"' for p in paths) + "}\n")
        f.write(open(os.path.join(HERE, "load.lua")).read())
    out = subprocess.run(["wrk", "-t", "8", "-c", str(connections), "-d", f"{seconds}s",
                          "--timeout", "30s", "-s", script,
                          f"http://127.0.0.1:{rob.front_port}/"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    bad = re.search(r"bad bodies: (\d+)", out)
    return {
        "requests": reqs,
        "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "bad_bodies": int(bad.group(1)) if bad else -1,
        "text": out,
    }


@pytest.mark.parametrize("where", ["load", "h5load"])
def test_load_and_soak(rob, rlog, where):
    paths = corpus(rob, where)
    # Each page comes out rewritten: the check in load.lua relies on it.
    r = stream_get(rob, paths[0], keep=1 << 20)
    assert b"/front/" in r.kept and b"back.example" not in r.kept

    # Two rounds of warm-up, about 10,000 requests each: the allocator's per-thread arenas
    # reach the working set of 64 concurrent responses of up to 1 MB only after the first
    # (after one round, two children once grew 4.5 and 8.4 MiB over the soak, with no leak
    # to show for it), and a leak grows in the soak whatever came before it.
    warm = wrk(rob, paths, 6)
    settle = wrk(rob, paths, 6)
    time.sleep(1)
    rss_warm = rss_of(rob)
    soak = wrk(rob, paths, 60 if LONG else 15)  # about 100,000 more in the long run
    time.sleep(1)
    rss_soak = rss_of(rob)

    total = warm["requests"] + settle["requests"] + soak["requests"]
    growth = {pid: rss_soak.get(pid, 0) - rss_warm[pid] for pid in rss_warm}
    print(f"{where}: warm-up {warm['requests'] + settle['requests']} requests, "
          f"soak {soak['requests']} more "
          f"({total} in all); RSS after warm-up {sorted(v // 1024 for v in rss_warm.values())} KB, "
          f"after soak {sorted(v // 1024 for v in rss_soak.values())} KB")
    print(warm["text"], settle["text"], soak["text"])
    for run in (warm, settle, soak):
        assert run["socket_errors"] == 0, run["text"]
        assert run["non2xx"] == 0, run["text"]
        assert run["bad_bodies"] == 0, run["text"]
    assert set(rss_soak) == set(rss_warm), "a child was replaced during the run"
    assert max(growth.values()) < 8 * MB, growth
    crashes = [line for line in rlog.lines() if "exit signal" in line or "AH00052" in line]
    assert not crashes, crashes


@pytest.mark.parametrize("where", ["robx", "h5robx"])
def test_very_large_page_streams_in_flat_memory(rob, where):
    size = 200 * MB
    with Memory(rob) as m:
        r = stream_get(rob, f"/{where}/page?size={size}", timeout=300)
    print(f"{where} 200 MB page: {r.length} bytes out, peak growth {m.growth / MB:.1f} MB")
    assert r.status == 200 and r.complete
    # The html5 engine keeps the page's last newline; the libxml2 engine writes none.
    assert r.tail.rstrip(b"\n").endswith(b"</body></html>")
    assert r.length > size * 0.8
    assert m.growth < 10 * MB, m.growth
