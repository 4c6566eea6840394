#!/usr/bin/env bash
# Puts redismodule.h of the machine's Debian redis source package into $1 (the build tree).
# The source entry is derived from this machine's own apt sources: every "Types: deb" stanza
# (deb822) or "deb" line (one-line format) is repeated as deb-src in a private apt tree, so no
# package host is written down anywhere in the project.
set -euo pipefail
usage="usage: scripts/fetch-redismodule-h.sh DEST_DIR
  Puts redismodule.h of the installed server's Debian source package into DEST_DIR."
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  '' | -*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
dest=$1
mkdir -p "$dest"
[ -s "$dest/redismodule.h" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial"

for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >"$work/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/sources.list.d/derived.list"
done

apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/sources.list.d"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o "APT::Sandbox::User=root" -o "Acquire::Languages=none")
apt-get "${apt_opts[@]}" -qq update >/dev/null
# The version of the installed server, so the header matches the module API it serves.
ver=$(dpkg-query -W -f='${source:Version}' redis-server 2>/dev/null || true)
( cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "redis${ver:+=$ver}" >/dev/null 2>&1 \
  || apt-get "${apt_opts[@]}" -qq source --download-only redis >/dev/null )
orig=$(ls "$work"/redis_*.orig.tar.* | head -n 1)
tar -xf "$orig" -C "$work" --wildcards --no-anchored 'src/redismodule.h'
cp "$(find "$work" -path '*/src/redismodule.h' | head -n 1)" "$dest/redismodule.h"
echo "redismodule.h from $(basename "$orig")"
