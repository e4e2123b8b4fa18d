#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need, from Debian's
# packages. Safe to run again: it does nothing that is already done.
#
# The web server is installed as a minimal host: apache2-bin and apache2-dev only, with dpkg told
# to leave out every server module except the few that the project loads, and every other
# module's header. Debian's full "apache2" and "apache2-doc" packages are never installed.
set -euo pipefail

# Host modules that the project's tests, demo and benchmarks load. Keep this list in step with
# the LoadModule lines that tests/harness writes.
HOST_MODULES=(
  mpm_event authz_core authz_host proxy proxy_http mime dir alias headers asis
  filter deflate substitute setenvif bucketeer ratelimit status
)

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libxml2-dev libapr1-dev libaprutil1-dev libpcre2-dev
  apache2-bin apache2-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev valgrind
  python3 python3-pytest python3-html5lib python3-matplotlib
  curl wrk nginx-light libnginx-mod-http-subs-filter
  chromium chromium-driver
  debhelper dpkg-dev fakeroot
)

# Further packages that parts of the project need, one file per part, words separated by
# white space; lines starting with # are comments.
here=$(cd "$(dirname "$0")" && pwd)
for list in "$here"/packages.d/*.txt; do
  [ -e "$list" ] || continue
  # shellcheck disable=SC2207
  PACKAGES+=($(sed 's/#.*//' "$list"))
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

EXCLUDE=/etc/dpkg/dpkg.cfg.d/velmark-minimal-host
want_exclude() {
  echo "# Written by velmark's scripts/setup.sh: keep only the host modules velmark's tests load."
  echo "path-exclude=/usr/lib/apache2/modules/*"
  echo "path-include=/usr/lib/apache2/modules/httpd.exp"
  for m in "${HOST_MODULES[@]}"; do
    echo "path-include=/usr/lib/apache2/modules/mod_${m}.so"
  done
  echo "path-exclude=/usr/include/apache2/mod_*.h"
}
if ! cmp -s <(want_exclude) "$EXCLUDE" 2>/dev/null; then
  want_exclude | $SUDO tee "$EXCLUDE" >/dev/null
  # Packages installed before the exclusions were written keep their files; reinstall them.
  if dpkg -s apache2-bin >/dev/null 2>&1; then
    REINSTALL_HOST=1
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ -n "${REINSTALL_HOST:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  # No service that a package brings (nginx) may start while it is installed: the tests and the
  # benchmarks start their own servers on loopback ports.
  policy_written=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    policy_written=1
  fi
  trap '[ -n "$policy_written" ] && $SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ -n "${REINSTALL_HOST:-}" ]; then
    $SUDO apt-get install -y -qq --reinstall apache2-bin apache2-dev >/dev/null
  fi
fi

# Installing the host must not have brought in the full distribution package.
for p in apache2 apache2-doc; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "setup: Debian's '$p' package is installed; remove it (apt-get purge $p)" >&2
    exit 1
  fi
done

# The modules directory holds exactly what we listed, and no other module's header is installed.
expected=$( (echo httpd.exp; for m in "${HOST_MODULES[@]}"; do echo "mod_${m}.so"; done) | sort)
actual=$(ls /usr/lib/apache2/modules | grep -v '^mod_velmark\.so$' | sort)
if [ "$expected" != "$actual" ]; then
  echo "setup: /usr/lib/apache2/modules does not hold exactly the listed host modules:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
if ls /usr/include/apache2/mod_*.h >/dev/null 2>&1; then
  echo "setup: other modules' headers are installed under /usr/include/apache2" >&2
  exit 1
fi
