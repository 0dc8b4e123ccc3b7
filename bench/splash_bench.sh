#!/usr/bin/env bash
# Times the splash window from the program's start to its painted page, against a minimal
# WebKitGTK program showing the same page, under Xvfb (see splash_bench.py). Runs inside private
# mount and network namespaces with a private session bus: nothing is reachable over the network,
# so the program's main window never loads and the splash stays. Exit status 77 (skipped) where
# Xvfb, the session bus or the namespaces are missing.
# Usage: splash_bench.sh [--runs N] [--dump DIR] <loomvault> <splash_reference> <splash_watch>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb dbus-run-session unshare python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "splash bench: $tool is missing (tools/bootstrap installs it); skipped" >&2
    exit 77
  fi
done
ns=(--mount --net)
if [ "$(id -u)" -ne 0 ]; then ns+=(--user --map-root-user); fi
if ! unshare "${ns[@]}" true 2>/dev/null; then
  echo "splash bench: cannot create mount and network namespaces here; skipped" >&2
  exit 77
fi
# Inside: a private /tmp (the bus and X sockets, the programs' homes); a build or dump folder that
# itself lies below /tmp is bound back into it at its own path.
keep=""
for p in "$here" "$@"; do
  case "$p" in
    /tmp/*) top="${p#/tmp/}"; keep="$keep ${top%%/*}" ;;
  esac
done
exec unshare "${ns[@]}" -- sh -c '
  set -e
  keep="$1"; shift
  if [ -n "$keep" ]; then
    mount -t tmpfs tmpfs /mnt
    mkdir /mnt/outer-tmp
    mount --bind /tmp /mnt/outer-tmp
  fi
  mount -t tmpfs tmpfs /tmp
  for name in $keep; do
    if [ -e "/tmp/$name" ]; then continue; fi
    if [ -d "/mnt/outer-tmp/$name" ]; then mkdir "/tmp/$name"; else : > "/tmp/$name"; fi
    mount --bind "/mnt/outer-tmp/$name" "/tmp/$name"
  done
  # The bus daemon and the services it starts talk on their own output: not shown.
  exec 3>&1 4>&2 >/dev/null 2>&1
  exec dbus-run-session -- sh -c '\''exec python3 "$@" >&3 2>&4 3>&- 4>&-'\'' sh "$@"' sh "$keep" "$here/splash_bench.py" "$@"
