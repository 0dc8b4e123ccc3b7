#!/usr/bin/env bash
# Runs a Python script inside private mount and network namespaces with a private session bus;
# nothing outside the namespaces changes. Exit status 77 (skipped) where the namespaces cannot be
# made. With --quiet-bus the bus daemon's own output is not shown (the script's is).
# Usage: private_world.sh [--quiet-bus] <label> <script.py> [<argument>...]
set -euo pipefail
quiet=0
if [ "${1:-}" = "--quiet-bus" ]; then quiet=1; shift; fi
label="$1"; shift
ns=(--mount --net)
if [ "$(id -u)" -ne 0 ]; then ns+=(--user --map-root-user); fi
if ! unshare "${ns[@]}" true 2>/dev/null; then
  echo "$label: cannot create mount and network namespaces here; skipped" >&2
  exit 77
fi
# Inside: a private /tmp (the bus and X sockets, the programs' homes). A script, program, checkout
# or folder that itself lies below /tmp is bound back into the private /tmp at its own path, so it
# stays reachable.
keep=""
for p in "$(dirname "$1")" "$@"; do
  case "$p" in
    /tmp/*) top="${p#/tmp/}"; keep="$keep ${top%%/*}" ;;
  esac
done
exec unshare "${ns[@]}" -- sh -c '
  set -e
  keep="$1"; quiet="$2"; shift 2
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
  if [ "$quiet" = 1 ]; then
    exec 3>&1 4>&2 >/dev/null 2>&1
    exec dbus-run-session -- sh -c '\''exec python3 "$@" >&3 2>&4 3>&- 4>&-'\'' sh "$@"
  fi
  exec dbus-run-session -- python3 "$@"' sh "$keep" "$quiet" "$@"
