#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need, from Debian's
# packages. Safe to run again: it does nothing that is already done.
#
# The web server is installed as a minimal host: apache2-bin and apache2-dev only, with dpkg told
# to leave out every server module except the few that the project loads (and velmark's own,
# from its package), and every other module's header. Debian's full "apache2" and
# "apache2-doc" packages are never installed. A server that was there before setup first ran
# (an administrator's, with modules of its own) is left as it is: setup only checks that it
# has the modules the project loads.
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
  echo "# velmark's own module, from its package (libapache2-mod-velmark)."
  echo "path-include=/usr/lib/apache2/modules/mod_velmark.so"
  echo "path-exclude=/usr/include/apache2/mod_*.h"
}

# The host's files that the exclusions leave out but that are on disk: put there before the
# exclusions were written, they go when the package is installed again.
listed() {
  local name=${1##*/}
  [ "$name" = httpd.exp ] && return 0
  for m in "${HOST_MODULES[@]}"; do [ "$name" = "mod_${m}.so" ] && return 0; done
  return 1
}
unlisted_host_files() {
  local pkg=$1 path
  dpkg -s "$pkg" >/dev/null 2>&1 || return 0
  while read -r path; do
    case "$path" in
      /usr/lib/apache2/modules/*) listed "$path" && continue ;;
      /usr/include/apache2/mod_*.h) ;;
      *) continue ;;
    esac
    if [ -e "$path" ]; then echo "$path"; fi
  done < <(dpkg -L "$pkg")
}

absent_modules() {
  for m in "${HOST_MODULES[@]}"; do
    [ -e "/usr/lib/apache2/modules/mod_${m}.so" ] || echo "mod_${m}.so"
  done
}

minimal_host=""
reinstall=()
if [ -e "$EXCLUDE" ] || ! dpkg -s apache2-bin >/dev/null 2>&1; then
  minimal_host=1
  if ! cmp -s <(want_exclude) "$EXCLUDE" 2>/dev/null; then
    want_exclude | $SUDO tee "$EXCLUDE" >/dev/null
  fi
  # A module added to the list since the host was installed comes with a reinstall too.
  if dpkg -s apache2-bin >/dev/null 2>&1 &&
     [ -n "$(unlisted_host_files apache2-bin; absent_modules)" ]; then
    reinstall+=(apache2-bin)
  fi
  if [ -n "$(unlisted_host_files apache2-dev)" ]; then reinstall+=(apache2-dev); fi
fi

had_full=()
for p in apache2 apache2-doc; do
  if dpkg -s "$p" >/dev/null 2>&1; then had_full+=("$p"); fi
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ ${#reinstall[@]} -gt 0 ]; then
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
  if [ ${#reinstall[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --reinstall "${reinstall[@]}" >/dev/null
  fi
fi

# Installing the host must not have brought in the full distribution package.
for p in apache2 apache2-doc; do
  if dpkg -s "$p" >/dev/null 2>&1 && [[ ! " ${had_full[*]} " == *" $p "* ]]; then
    echo "setup: installing the host brought in Debian's '$p' package; remove it (apt-get purge $p)" >&2
    exit 1
  fi
done

# The modules the project loads are there; on the minimal host no other module of the host's
# packages, nor another module's header, is. Modules of other packages may be there too.
absent=$(absent_modules)
if [ -n "$absent" ]; then
  echo "setup: the host lacks modules the project loads: ${absent//$'\n'/ }" >&2
  echo "setup: install them again (apt-get install --reinstall apache2-bin)" >&2
  exit 1
fi
if [ -n "$minimal_host" ]; then
  left=$(unlisted_host_files apache2-bin; unlisted_host_files apache2-dev)
  if [ -n "$left" ]; then
    echo "setup: the host keeps files that $EXCLUDE leaves out:" >&2
    echo "$left" >&2
    exit 1
  fi
fi
