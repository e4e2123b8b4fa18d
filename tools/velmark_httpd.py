"""Throwaway web servers on loopback: the one piece of code that starts them for the rule
tester (velmark-try), the tests' harness, the demo and the benchmarks.

A server lives in a temporary folder of its own that the server's unprivileged user can
read (as root, httpd's children drop to nobody, who cannot enter a checkout kept in a home
folder or a mktemp -d folder): its configuration, logs, and a copy of whatever it serves.
It runs in the foreground as a child of this process, counts as started once every port
it listens on accepts a connection, and is stopped by its PID.

The host is found through apxs; on a machine without the host's development package (an
administrator's, where velmark-try is installed from the Debian package) Debian's layout
stands in."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

# Debian's answers to "apxs -q", for a machine that has the host but not apxs.
DEBIAN_HOST = {"SBINDIR": "/usr/sbin", "TARGET": "apache2",
               "LIBEXECDIR": "/usr/lib/apache2/modules"}
MODULE_FILE = "mod_velmark.so"

_host = {}


def apxs(var):
    """A value of the host's build configuration (apxs -q VAR)."""
    if var not in _host:
        exe = shutil.which("apxs") or shutil.which("apxs2")
        if exe:
            _host[var] = subprocess.run([exe, "-q", var], check=True, capture_output=True,
                                        text=True).stdout.strip()
        elif var in DEBIAN_HOST:
            _host[var] = DEBIAN_HOST[var]
        else:
            raise RuntimeError(f"apxs is not installed, and {var} has no default without it")
    return _host[var]


def httpd_binary():
    return os.path.join(apxs("SBINDIR"), apxs("TARGET"))


def libexec_dir():
    return apxs("LIBEXECDIR")


def installed_module():
    return os.path.join(libexec_dir(), MODULE_FILE)


def load_lines(modules):
    """LoadModule lines for host modules named without their mod_ prefix."""
    libexec = libexec_dir()
    return "\n".join(f"LoadModule {m}_module {libexec}/mod_{m}.so" for m in modules)


def user_lines():
    """As root the children drop to an unprivileged user, as a real server's do."""
    return "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""


def free_ports(count, host="127.0.0.1"):
    """Ports free on loopback now, all different (each stays bound until all are chosen)."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind((host, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_port(host="127.0.0.1"):
    return free_ports(1, host)[0]


def _reachable_by_others(path):
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def server_dir(prefix):
    """A new folder that the server's children can enter; the caller removes it."""
    base = tempfile.gettempdir()
    if os.geteuid() == 0 and not _reachable_by_others(base):
        base = "/tmp"
    path = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(path, 0o755)
    return path


def readable_copy(src, dest, link=False):
    """Copies the tree src to dest (which must not exist) so that anyone can read it. With
    link, files are hard-linked where the file system allows (large corpora), and a linked
    file that others cannot read is copied instead, so that src keeps its modes."""
    def place(s, d):
        if link and os.stat(s).st_mode & stat.S_IROTH:
            try:
                os.link(s, d)
                return d
            except OSError:
                pass
        shutil.copy2(s, d)
        os.chmod(d, 0o644)
        return d

    shutil.copytree(src, dest, copy_function=place)
    for dirpath, _, _ in os.walk(dest):
        os.chmod(dirpath, 0o755)
    return dest


class ErrorLog:
    """A server's error log, read from a mark onwards."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def since(self, mark, settle=0.05):
        """Lines written after mark (a value of mark())."""
        time.sleep(settle)
        try:
            with open(self.path, "rb") as f:
                f.seek(mark)
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    @staticmethod
    def messages(lines, module="velmark"):
        """(level, message) pairs of a module's lines, without the log's prefix."""
        out = []
        pat = re.compile(r"^\[[^\]]*\] \[" + module +
                         r":(\w+)\] \[pid [^\]]*\](?: \[client [^\]]*\])? (.*)$")
        for line in lines:
            m = pat.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
        return out


class ServerError(RuntimeError):
    pass


class Server:
    """One server process in its own folder, a child of this process."""

    def __init__(self, name, prefix=None):
        self.name = name
        self.dir = server_dir(prefix or f"velmark-{name}-")
        self.proc = None
        self.stderr_path = os.path.join(self.dir, "stderr.log")

    def launch(self, argv, ports, timeout=20, env=None, pid_file=None):
        """Runs argv and returns once every port accepts a connection on loopback and, if
        pid_file is given, that file names the process: another program on one of the
        ports must not pass for the server while it fails to bind."""
        # A file rather than a pipe: a server that writes much to stderr never blocks on it.
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                code, self.proc = self.proc.returncode, None
                raise ServerError(f"{self.name} exited with status {code}: {self.stderr()}")
            try:
                if pid_file:
                    with open(pid_file) as f:
                        if f.read().strip() != str(self.proc.pid):
                            raise OSError("not yet")
                for port in ports:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise ServerError(f"{self.name} did not answer on port(s) "
                          f"{', '.join(map(str, ports))} within {timeout} s: {self.stderr()}")

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.running():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def pids(self):
        """The main PID and those of its children."""
        if not self.proc:
            return []
        kids = []
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                kids = [int(p) for p in f.read().split()]
        except OSError:
            pass
        return [self.proc.pid] + kids

    def child_pids(self):
        return self.pids()[1:]

    def remove(self):
        """Stops the server and removes its folder."""
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Httpd(Server):
    """An httpd: write a configuration (head() gives its common first lines), then start()."""

    def __init__(self, name="httpd", prefix=None):
        super().__init__(name, prefix)
        self.conf_path = os.path.join(self.dir, "httpd.conf")
        # The configuration names this as its PidFile (head() does): httpd writes it once
        # its listeners are bound.
        self.pid_path = os.path.join(self.dir, "httpd.pid")
        self.error_log = ErrorLog(os.path.join(self.dir, "error.log"))

    def head(self, ports, modules, velmark=None, log_level="warn", extra_loads=()):
        """Server root, listeners, modules (host modules, then (name, path) pairs of others,
        then velmark's), user, the files httpd keeps, the error log."""
        listen = "\n".join(f"Listen 127.0.0.1:{p}" for p in ports)
        loads = load_lines(modules)
        loads += "".join(f"\nLoadModule {name} {path}" for name, path in extra_loads)
        if velmark:
            loads += f"\nLoadModule velmark_module {velmark}"
        return f"""ServerRoot "{self.dir}"
ServerName 127.0.0.1
{listen}
{loads}
{user_lines()}
PidFile "{self.pid_path}"
DefaultRuntimeDir "{self.dir}"
ScoreBoardFile "{self.dir}/scoreboard"
ErrorLog "{self.error_log.path}"
LogLevel {log_level}
"""

    def configtest(self, text=None):
        """The host's configuration test over the written configuration (or the given
        text); returns (ok, output)."""
        path = self.conf_path
        if text is not None:
            path = os.path.join(self.dir, "configtest.conf")
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run([httpd_binary(), "-t", "-f", path], capture_output=True, text=True)
        return p.returncode == 0, p.stdout + p.stderr

    def write_config(self, text):
        with open(self.conf_path, "w") as f:
            f.write(text)

    def start_httpd(self, text, ports, timeout=20):
        """Writes the configuration, has the host test it, and runs httpd until it has
        written its PidFile (pid_path) and every port answers. A configuration the host
        refuses raises ServerError with its words."""
        self.write_config(text)
        ok, out = self.configtest()
        if not ok:
            raise ServerError("configuration refused:\n" + out)
        return self.launch([httpd_binary(), "-f", self.conf_path, "-DFOREGROUND"], ports,
                           timeout, pid_file=self.pid_path)
