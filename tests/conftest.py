"""Session-wide fixtures: one real httpd for the whole run.

Each test module may declare module-level FRONT_CONFIG (put inside the front-end virtual
host: its own <Location> blocks), BACK_CONFIG (inside the back-end virtual host) and
EXTRA_CONFIG (server level) strings. The placeholders @BACK@ (the back-end's origin),
@BACKPORT@, @FRONTPORT@, @FIXTURES@ and @GEN@ are filled in. The server starts once with
all of them."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.httpd import Httpd, ErrorLog  # noqa: E402

_parts = {"FRONT_CONFIG": [], "BACK_CONFIG": [], "EXTRA_CONFIG": []}


def pytest_collection_modifyitems(session, config, items):
    seen = set()
    for item in items:
        mod = getattr(item, "module", None)
        if mod is None or mod in seen:
            continue
        seen.add(mod)
        for key in _parts:
            text = getattr(mod, key, None)
            if text:
                _parts[key].append(f"# from {mod.__name__}\n{text}")


@pytest.fixture(scope="session")
def httpd():
    server = Httpd(front_config="\n".join(_parts["FRONT_CONFIG"]),
                   back_config="\n".join(_parts["BACK_CONFIG"]),
                   extra_config="\n".join(_parts["EXTRA_CONFIG"]))
    server.start()
    yield server
    server.stop()
    # A child that crashed is a failure of the whole run, whatever the tests saw.
    with open(server.error_log.path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    crashes = [l for l in log.splitlines() if "exit signal" in l or "AddressSanitizer" in l]
    server.cleanup()
    assert not crashes, "httpd children crashed:\n" + "\n".join(crashes)


@pytest.fixture
def log(httpd):
    """The error log, read from where it stood when the test began."""
    class View:
        def __init__(self):
            self.start = httpd.error_log.mark()

        def lines(self):
            return httpd.error_log.since(self.start)

        def messages(self, module="velmark", page=None):
            """(level, text) pairs; with page (the request's URI as sent), the texts that
            name it lose that name in front, and any other line stays whole."""
            found = ErrorLog.messages(self.lines(), module)
            if page is None:
                return found
            named = page + ": "
            return [(lv, m[len(named):] if m.startswith(named) else m) for lv, m in found]

    return View()
