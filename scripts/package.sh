#!/usr/bin/env bash
# Builds the Debian package libapache2-mod-velmark from a clean copy of the tree (the build
# leaves nothing in the checkout) and prints the path of the .deb it wrote.
#
#   bash scripts/package.sh [DIR]    the .deb into DIR (default: build/package)
#
# Needs what scripts/setup.sh installs (the compilers, the host's headers, debhelper).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/velmark-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The package's source: what git tracks, or, outside a git checkout, the tree without its
# build folders.
mkdir "$work/velmark"
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$work/velmark"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/velmark"
fi
if ! ( cd "$work/velmark" && timeout 600 dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1 ); then
  tail -40 "$work/build.log" >&2
  echo "package.sh: the package build failed" >&2
  exit 1
fi
rm -f "$out"/libapache2-mod-velmark_*.deb
debs=("$work"/libapache2-mod-velmark_*.deb)
cp "${debs[@]}" "$out/"
echo "$out/$(basename "${debs[0]}")"
