"""tools/velmark_httpd.py, which starts every throwaway httpd: serving from a folder of its
own, reporting a server that does not come up, stopping by PID."""

import http.client
import os
import socket
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import velmark_httpd  # noqa: E402

MODULES = ["mpm_event", "authz_core", "mime", "dir"]


def static_config(server, port, docroot):
    return f"""{server.head([port], MODULES)}
TypesConfig /dev/null
AddType text/html .html
StartServers 1
ServerLimit 1
ThreadsPerChild 4
MaxRequestWorkers 4
MinSpareThreads 1
MaxSpareThreads 4
DocumentRoot "{docroot}"
<Directory "{docroot}">
    Require all granted
</Directory>
"""


def new_server():
    return velmark_httpd.Httpd("static", prefix="velmark-test-static-")


def status_of(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


@pytest.fixture
def private_site(tmp_path):
    # A folder like a checkout in root's home: httpd's children (nobody) cannot enter it.
    site = tmp_path / "private" / "site"
    (site / "sub").mkdir(parents=True)
    (site / "sub" / "page.html").write_bytes(b"<p>hello</p>")
    os.chmod(site / "sub" / "page.html", 0o600)
    os.chmod(tmp_path / "private", 0o700)
    return str(site)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root's servers drop to another user")
@pytest.mark.parametrize("copied, status", [(False, 403), (True, 200)])
def test_serves_a_readable_copy_of_a_private_folder(private_site, copied, status):
    # The uncopied case shows the fault that the copy mends.
    server = new_server()
    port = velmark_httpd.free_port()
    try:
        docroot = private_site
        if copied:
            docroot = velmark_httpd.readable_copy(private_site, os.path.join(server.dir, "site"))
        server.start_httpd(static_config(server, port, docroot), [port])
        got, body = status_of(port, "/sub/page.html")
        assert got == status
        if copied:
            assert body == b"<p>hello</p>"
    finally:
        server.remove()
    assert not os.path.exists(server.dir)


def test_a_server_that_cannot_listen_is_reported_with_its_words():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = new_server()
        try:
            with pytest.raises(velmark_httpd.ServerError) as e:
                server.start_httpd(server.head([port], MODULES), [port])
            assert "static exited" in str(e.value)
            assert "Address already in use" in str(e.value)
            assert server.proc is None
        finally:
            server.remove()


def test_a_refused_configuration_is_reported_before_anything_starts():
    server = new_server()
    try:
        with pytest.raises(velmark_httpd.ServerError) as e:
            server.start_httpd(server.head([velmark_httpd.free_port()], MODULES) +
                               "NoSuchDirective on\n", [1])
        assert "Invalid command 'NoSuchDirective'" in str(e.value)
        assert server.proc is None
    finally:
        server.remove()


def test_stop_ends_the_server_and_its_children():
    server = new_server()
    port = velmark_httpd.free_port()
    try:
        server.start_httpd(static_config(server, port, server.dir), [port])
        pids = server.pids()
        assert len(pids) >= 2          # the parent and its child
        server.stop()
        assert not [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
    finally:
        server.remove()
