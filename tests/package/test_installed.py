"""The installed package: its files, its dependencies, and the module loaded from where
the package put it."""

import os
import subprocess

import pytest

PACKAGE = "libapache2-mod-velmark"
MODULE = "/usr/lib/apache2/modules/mod_velmark.so"
MODS = "/etc/apache2/mods-available"
DOCS = f"/usr/share/doc/{PACKAGE}"

pytestmark = pytest.mark.skipif(
    subprocess.run(["dpkg", "-s", PACKAGE], capture_output=True).returncode != 0,
    reason=f"{PACKAGE} is not installed (scripts/test.d/60-package.sh installs it)")

FRONT_CONFIG = """
    <Location "/pkg/">
        ProxyPass "@BACK@/gen/"
        SetOutputFilter velmark
        VelmarkURLMap "http://app.example/" "/pkg/"
        VelmarkDoctype "<!DOCTYPE html>"
    </Location>
"""


def field(name):
    deb = os.environ["VELMARK_DEB"]
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_depends_on_the_host_module_api_not_on_the_full_server():
    api = subprocess.run(["dpkg-query", "-W", "-f", "${Provides}", "apache2-bin"],
                         check=True, capture_output=True, text=True).stdout
    wanted = next(p.strip() for p in api.split(",") if p.strip().startswith("apache2-api-")
                  and p.strip().count("-") == 2)
    depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
    assert wanted in depends
    assert "apache2-bin" in depends
    assert "apache2" not in depends
    assert "libxml2" in depends


def test_installs_module_load_file_conf_and_docs():
    files = set(subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split())
    for path in [MODULE, f"{MODS}/velmark.load", f"{MODS}/velmark.conf"]:
        assert path in files
        assert os.path.isfile(path), path
    # Debian compresses the larger documents.
    for doc in ["README.md", "directives.md", "publishing.md", "troubleshooting.md",
                "nesting.md"]:
        assert {f"{DOCS}/{doc}", f"{DOCS}/{doc}.gz"} & files, doc
    with open(f"{MODS}/velmark.load") as f:
        assert f.read().split() == ["LoadModule", "velmark_module", MODULE]


def test_host_accepts_the_installed_load_and_conf_files(httpd):
    libexec = os.path.dirname(MODULE)
    ok, out = httpd.configtest(f"""
ServerRoot "{httpd.dir}"
Listen 127.0.0.1:{httpd.front_port}
LoadModule mpm_event_module {libexec}/mod_mpm_event.so
LoadModule authz_core_module {libexec}/mod_authz_core.so
Include {MODS}/velmark.load
Include {MODS}/velmark.conf
ErrorLog "{httpd.dir}/configtest.log"
PidFile "{httpd.dir}/configtest.pid"
<Location "/x/">
    SetOutputFilter velmark
    VelmarkURLMap "http://app.example/" "/x/"
</Location>
""")
    assert ok, out


def test_installed_module_rewrites_a_proxied_page(httpd):
    assert httpd.module == MODULE
    httpd.gen_file("pkg.html", b'<html><head><title>t</title></head><body>'
                               b'<a href="http://app.example/a.html">a</a></body></html>')
    r = httpd.get("/pkg/pkg.html")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html;charset=utf-8"
    assert r.body == (b'<!DOCTYPE html><html><head><title>t</title></head><body>'
                      b'<a href="/pkg/a.html">a</a></body></html>')
