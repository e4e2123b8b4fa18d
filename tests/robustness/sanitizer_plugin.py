"""pytest plugin (-p sanitizer_plugin) that runs the test servers under a sanitizer runtime
or valgrind while everything else runs as usual: only the httpd command lines are changed.

  VELMARK_HTTPD_PRELOAD   a library put into LD_PRELOAD for httpd (the ASan runtime, which
                          must come first when an instrumented module is loaded into an
                          uninstrumented httpd); other programs (apxs, pgrep) hang or
                          complain with it, so it is not set for them
  VELMARK_HTTPD_WRAP      a command put ahead of httpd, split on spaces (valgrind ...)
  VELMARK_HTTPD_ARGS      arguments added behind httpd's own (-X for one process)
"""

import os
import subprocess

HTTPD = "/usr/sbin/apache2"
_popen_init = subprocess.Popen.__init__


def _is_httpd(args):
    return isinstance(args, (list, tuple)) and args and args[0] == HTTPD


def _patched_init(self, args, *rest, **kw):
    if _is_httpd(args):
        env = dict(kw.get("env") or os.environ)
        preload = os.environ.get("VELMARK_HTTPD_PRELOAD")
        if preload:
            env["LD_PRELOAD"] = preload
        kw["env"] = env
        wrap = os.environ.get("VELMARK_HTTPD_WRAP")
        # The configuration test (-t) runs bare: it loads the module but serves nothing.
        if wrap and "-t" not in args:
            args = wrap.split() + list(args)
        extra = os.environ.get("VELMARK_HTTPD_ARGS")
        if extra and "-t" not in args:
            args = list(args) + extra.split()
    return _popen_init(self, args, *rest, **kw)


subprocess.Popen.__init__ = _patched_init
