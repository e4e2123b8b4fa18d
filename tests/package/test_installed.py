"""The installed package: its files, its dependencies, the module loaded from where the
package put it, and the installed rule tester on a page."""

import os
import re
import shutil
import subprocess

import pytest

PACKAGE = "libapache2-mod-velmark"
MODULE = "/usr/lib/apache2/modules/mod_velmark.so"
MODS = "/etc/apache2/mods-available"
DOCS = f"/usr/share/doc/{PACKAGE}"
TOOL = "/usr/bin/velmark-try"
SHARE = "/usr/share/velmark"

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
    assert "python3" in depends         # velmark-try


def test_installs_module_load_file_conf_and_docs():
    files = set(subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split())
    for path in [MODULE, f"{MODS}/velmark.load", f"{MODS}/velmark.conf"]:
        assert path in files
        assert os.path.isfile(path), path
    # The pages keep the checkout's layout, uncompressed, so that their links hold.
    for doc in ["README.md", "docs/README.md", "docs/directives.md", "docs/publishing.md",
                "docs/troubleshooting.md", "docs/nesting.md", "bench/results/FIDELITY.md"]:
        assert f"{DOCS}/{doc}" in files, doc
    with open(f"{MODS}/velmark.load") as f:
        assert f.read().split() == ["LoadModule", "velmark_module", MODULE]


LINK = re.compile(r"\]\(([^)\s]+)\)")


def heading_anchors(text):
    """The fragment names a Markdown renderer gives the page's headings."""
    return {re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            for m in re.finditer(r"^#+ (.*)$", text, re.M)}


def test_installed_docs_have_no_dead_links():
    pages = [os.path.join(d, n) for d, _, names in os.walk(DOCS) for n in names
             if n.endswith(".md")]
    checked, dead = 0, []
    for page in pages:
        with open(page) as f:
            text = f.read()
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue        # another site: not the package's
            checked += 1
            path, _, fragment = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not dest.startswith(DOCS + "/") or not os.path.isfile(dest):
                dead.append(f"{page}: {target}")
            elif fragment:
                with open(dest) as f:
                    if fragment not in heading_anchors(f.read()):
                        dead.append(f"{page}: {target} (no such heading)")
    assert checked >= 30
    assert dead == []


def test_installs_the_rule_tester_with_its_man_page():
    files = set(subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split())
    for path in [TOOL, f"{SHARE}/velmark-try", f"{SHARE}/velmark_httpd.py"]:
        assert path in files
    assert os.path.realpath(TOOL) == f"{SHARE}/velmark-try"
    assert os.access(TOOL, os.X_OK)
    assert {"/usr/share/man/man1/velmark-try.1", "/usr/share/man/man1/velmark-try.1.gz"} & files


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


# What an administrator has: the host's binary package without its development files (no
# apxs on PATH), no checkout, no VELMARK_MODULE.
ADMIN_ENV = {"PATH": "/usr/sbin:/sbin", "LANG": "C.UTF-8"}
TRY_PAGE = (b'<html><head><title>t</title></head><body><a href="http://app.example/a.html">a</a>'
            b'<a href="/b.html" onclick="go(\'/c.html\')">b</a></body></html>')
TRY_RULES = """VelmarkURLMap "http://app.example/" "/pkg/"
VelmarkURLMap "/" "/pkg/" ec
VelmarkURLMap "'/" "'/pkg/" h
VelmarkExtended On
"""


def try_page(tmp_path, rules, *args, **env):
    page = tmp_path / "page.html"
    page.write_bytes(TRY_PAGE)
    conf = tmp_path / "rules.conf"
    conf.write_text(rules)
    return subprocess.run([TOOL, str(page), str(conf), *args], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, env={**ADMIN_ENV, **env})


def test_installed_rule_tester_explains_a_page_with_the_installed_module(tmp_path):
    p = try_page(tmp_path, TRY_RULES, "--explain", VELMARK_KEEP_SERVER_DIR="1")
    kept = p.stderr.rsplit(": ", 1)[-1].strip()
    try:
        assert p.returncode == 0, p.stderr
        page, _, explained = p.stdout.partition("==== ")
        assert page == ('<html><head><title>t</title></head><body><a href="/pkg/a.html">a</a>'
                        '<a href="/pkg/b.html" onclick="go(\'/pkg/c.html\')">b</a></body></html>\n')
        assert explained.splitlines()[:4] == [
            "3 substitutions",
            "<a href>: rules.conf:1 VelmarkURLMap \"http://app.example/\" \"/pkg/\": "
            "'http://app.example/a.html' -> '/pkg/a.html'",
            "<a href>: rules.conf:2 VelmarkURLMap \"/\" \"/pkg/\" ec: '/b.html' -> '/pkg/b.html'",
            "<a onclick>: rules.conf:3 VelmarkURLMap \"'/\" \"'/pkg/\" h: "
            "\"go('/c.html')\" -> \"go('/pkg/c.html')\"",
        ]
        # The module it loaded is the installed one, found without apxs.
        with open(os.path.join(kept, "httpd.conf")) as f:
            assert f"LoadModule velmark_module {MODULE}\n" in f.read()
    finally:
        if os.path.basename(kept).startswith("velmark-try-"):
            shutil.rmtree(kept, ignore_errors=True)
    # Nothing is written beside the installed code (a bytecode cache would outlive a purge).
    assert sorted(os.listdir(SHARE)) == ["velmark-try", "velmark_httpd.py"]


def test_installed_rule_tester_reports_a_refused_directive(tmp_path):
    p = try_page(tmp_path, 'VelmarkURLMap "/" "/pkg/"\nVelmarkExtended perhaps\n')
    assert p.returncode == 2
    assert p.stdout == ""
    assert f"Syntax error on line 2 of {tmp_path}/rules.conf:" in p.stderr


def test_installed_rule_tester_has_help():
    p = subprocess.run([TOOL, "--help"], capture_output=True, text=True, env=ADMIN_ENV)
    assert p.returncode == 0
    assert p.stdout.startswith("usage: velmark-try ")
    assert "--explain" in p.stdout
