#!/usr/bin/env bash
# The Debian package: built by scripts/package.sh (from a clean copy of the tree: the build
# leaves nothing in the repository), installed with dpkg as the README says, loaded into a
# test server, its rule tester run on a page, and purged again so that the machine is left
# as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/velmark-deb.XXXXXX)
installed=""
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
cleanup() {
  if [ -n "$installed" ]; then $SUDO dpkg --purge libapache2-mod-velmark >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

deb=$(bash scripts/package.sh "$work")
echo "built $(basename "$deb")"

if [ -n "$(git status --porcelain --ignored -- debian)" ]; then
  echo "the package build left files in debian/"; exit 1
fi

# Installed as the README says. The machine's dpkg leaves out every host module not on the
# project's list (scripts/setup.sh), and lets velmark's own in.
installed=1
$SUDO dpkg -i "$deb" >/dev/null
if [ ! -f /usr/lib/apache2/modules/mod_velmark.so ]; then
  echo "dpkg -i installed no /usr/lib/apache2/modules/mod_velmark.so:"
  grep -H . /etc/dpkg/dpkg.cfg.d/* || true
  exit 1
fi

VELMARK_DEB="$deb" VELMARK_MODULE=/usr/lib/apache2/modules/mod_velmark.so \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package

# The purge takes everything the package put in place, and nothing it left behind is ours.
$SUDO dpkg --purge libapache2-mod-velmark >/dev/null
installed=""
for path in /usr/bin/velmark-try /usr/share/velmark /usr/lib/apache2/modules/mod_velmark.so \
            /etc/apache2/mods-available/velmark.load; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "left after the purge: $path"; exit 1; fi
done
echo "purged: nothing of the package left"
