"""scripts/demo.sh as an administrator runs it: --check, DEMO_PORT, and Ctrl-C or SIGTERM
stopping everything it started."""

import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from webdriver import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def env(**extra):
    e = dict(os.environ, DEMO_SKIP_SETUP="1", **extra)
    e.setdefault("VELMARK_MODULE", os.path.join(ROOT, "build", "mod_velmark.so"))
    return e


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def test_check_mode_fetches_a_rewritten_page_on_the_chosen_port():
    port = free_port()
    p = subprocess.run(["bash", "scripts/demo.sh", "--check", "/app/catalogue.html"], cwd=ROOT,
                       env=env(DEMO_PORT=str(port)), capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == f"GET http://127.0.0.1:{port}/app/catalogue.html"
    assert lines[1] == "HTTP 200"
    assert "Content-Type: text/html" in lines       # the back-end's, kept by the html5 engine
    assert p.stdout.count("<!DOCTYPE html>") == 1
    assert "<a href=\"/app/book.html?id=1\">" in p.stdout
    assert "document.location.href = '/app/book.html?id='" in p.stdout
    assert "http://127.0.0.1:" not in p.stdout.split("\n\n", 1)[1]
    assert not listening(port)


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm"])
def test_stopping_the_demo_stops_everything_it_started(how):
    port = free_port()
    proc = subprocess.Popen(["bash", "scripts/demo.sh"], cwd=ROOT, env=env(DEMO_PORT=str(port)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out = []
        while True:
            line = proc.stdout.readline()
            assert line, "demo ended early: " + "".join(out) + proc.stderr.read()
            out.append(line)
            if line.startswith("Press Ctrl-C"):
                break
        text = "".join(out)
        assert f"    http://127.0.0.1:{port}/app/\n" in text
        back = int(re.search(r"application at http://127\.0\.0\.1:(\d+)/", text).group(1))
        workdir = os.path.dirname(re.search(r"Configuration: (\S+)", text).group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/app/about.html", timeout=10) as r:
            assert r.status == 200
            assert b'<a href="/app/index.html">' in r.read()
        assert listening(back)

        if how == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)   # what the terminal does: the whole group
        else:
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
        assert "Stopping." in proc.stdout.read()
        deadline = time.time() + 5
        while (listening(port) or listening(back)) and time.time() < deadline:
            time.sleep(0.1)
        assert not listening(port) and not listening(back)
        assert not os.path.exists(workdir)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
