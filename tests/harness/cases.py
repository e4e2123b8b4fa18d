"""What the tests that read many pages against another reader share: html5lib's
tree-construction inputs, and the driver's answers of what the rules make of attribute
values (tests/driver/velmark_drive --values)."""

import glob
import os
import subprocess
import tempfile

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE_CONSTRUCTION = os.path.join(TESTS, "conformance", "html5lib-tests", "tree-construction")


def tree_construction_inputs():
    """The #data section of every case: [(file name without .dat, case name, bytes)]."""
    out = []
    for path in sorted(glob.glob(os.path.join(TREE_CONSTRUCTION, "*.dat"))):
        name = os.path.basename(path)[:-4]
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        i, case = 0, 0
        while i < len(lines):
            if lines[i] == b"#data":
                j = i + 1
                while j < len(lines) and not lines[j].startswith(b"#errors"):
                    j += 1
                out.append((name, f"{name}-{case}", b"\n".join(lines[i + 1:j])))
                case += 1
                i = j
            i += 1
    return out


def netstring(text):
    data = text.encode("utf-8", "surrogatepass")
    return b"%d:%s," % (len(data), data)


def rewritten_values(drive, config_lines, queries):
    """What the rules (config_lines, read with "VelmarkEngine html5") make of each attribute
    of each (element, [(name, value)]) query, as the shared rewriting routines answer:
    [[value, ...], ...] in the queries' order."""
    with tempfile.TemporaryDirectory() as tmp:
        conf, qpath, apath = (os.path.join(tmp, n) for n in ("conf", "q", "a"))
        with open(conf, "w") as f:
            f.write("\n".join(["VelmarkEngine html5"] + list(config_lines)) + "\n")
        with open(qpath, "wb") as f:
            for element, attrs in queries:
                f.write(netstring(element) + netstring(str(len(attrs))))
                for k, v in attrs:
                    f.write(netstring(k) + netstring(v))
        subprocess.run([drive, "--values", conf, qpath, apath], check=True)
        with open(apath, "rb") as f:
            answers = f.read()
    flat, at = [], 0
    while at < len(answers):
        colon = answers.index(b":", at)
        n = int(answers[at:colon])
        flat.append(answers[colon + 1:colon + 1 + n].decode("utf-8", "surrogatepass"))
        at = colon + 2 + n
    out, i = [], 0
    for _, attrs in queries:
        out.append(flat[i:i + len(attrs)])
        i += len(attrs)
    assert i == len(flat), f"{len(flat)} answers for {i} attributes"
    return out
