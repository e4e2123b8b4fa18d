"""Writes the seed corpus: each test fixture's body (and a few small pages) behind a handful
of configuration prefixes. Run from the repository root: python3 fuzz/make_seeds.py"""
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = os.path.join(root, "fuzz", "corpus")
os.makedirs(out, exist_ok=True)

# flags, kind, rules, cut, seed (see fuzz_filter.cpp)
prefixes = [b"\x00\x00\x00\x00\x00", b"\x03\x01\xff\x05\x07", b"\x57\x02\x25\x33\x11",
            b"\xf9\x09\x5a\x76\x42", b"\x0e\x03\x81\xb8\x99"]

bodies = []
for dirpath, _, files in os.walk(os.path.join(root, "tests", "fixtures")):
    for name in sorted(files):
        data = open(os.path.join(dirpath, name), "rb").read()
        if name.endswith(".asis"):
            data = data.split(b"\n\n", 1)[-1]
        if len(data) <= 16384:
            bodies.append((name, data))
bodies += [
    ("script-comment", b'<script><!-- document.write("<script>x()</script>"); --></script>'),
    ("events", b'<a href="http://back.example/a.html" onclick="go(\'http://back.example/\')">x</a>'),
    ("style", b"<style>body{background:url(http://back.example/b.png)}</style>"),
    ("xmldecl", b'<?xml version="1.0" encoding="ISO-8859-1"?><html><p>\xe9</p></html>'),
    ("utf16", "<html><p>\u00e9t\u00e9</p></html>".encode("utf-16")),
]
for i, (name, data) in enumerate(bodies):
    for j, p in enumerate(prefixes[: 2 if len(data) > 4096 else len(prefixes)]):
        with open(os.path.join(out, f"seed-{i:02d}-{j}"), "wb") as f:
            f.write(p + data)
print(len(os.listdir(out)), "seeds in", out, file=sys.stderr)
