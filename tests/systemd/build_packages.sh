#!/usr/bin/env bash
# Builds the packages that the tests under a real systemd install: this
# version, and a later one for upgrades, from a copy of the tree. The later
# one's units differ from this one's: they start the agent with its own
# version as argv[0], so an upgrade that kept the old units shows. ctest
# runs it once before those tests (a fixture); run by hand, each test
# builds its own.
#   build_packages.sh DEST   leaves DEST/this.deb, DEST/next.deb,
#                            DEST/next-version and DEST/fleet.deb (the
#                            fleet's server package of this version)
set -euo pipefail
dest=$(mkdir -p "${1:?usage: build_packages.sh DEST}" && cd "$1" && pwd)
project=$(cd "$(dirname "$0")/../.." && pwd)
next=$(mktemp -d /tmp/qa-next.XXXXXX)
trap 'rm -rf "$next"' EXIT

this=$("$project/scripts/package" | tail -n 1)
cp "$project/$this" "$dest/this.deb"
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Version)
cp "$project/$(dirname "$this")/quorvella-fleet_${version}_all.deb" "$dest/fleet.deb"
"$project/scripts/copy-tree" "$next"
{ printf 'quorvellaagent (%s) unstable; urgency=medium\n\n  * A later version, for upgrade tests.\n\n -- %s  %s\n\n' \
    "$version+qa1" "$(dpkg-parsechangelog -l "$project/debian/changelog" -S Maintainer)" \
    "$(dpkg-parsechangelog -l "$project/debian/changelog" -S Date)"
  cat "$project/debian/changelog"; } >"$next/debian/changelog.new"
mv "$next/debian/changelog.new" "$next/debian/changelog"
cp "$next/$("$next/scripts/package" | tail -n 1)" "$dest/next.deb"
echo "$version+qa1" >"$dest/next-version"
