#!/usr/bin/env bash
# Runs the end-to-end checks inside private mount and network namespaces, with a private session
# bus. Nothing outside the namespaces changes. Exit status 77 (skipped) where namespaces cannot
# be made.
# Usage: run_e2e.sh <loomvault> <loomvault_e2e>
# LV_E2E_SCRIPT names another script of this folder to run in the same set-up (default run_e2e.py).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ns=(--mount --net)
if [ "$(id -u)" -ne 0 ]; then ns+=(--user --map-root-user); fi
if ! unshare "${ns[@]}" true 2>/dev/null; then
  echo "e2e: cannot create mount and network namespaces here; skipped" >&2
  exit 77
fi
# Inside: a private /tmp (the bus and X sockets, the certificates, the program's home), then the
# session bus and the checks. A checkout or build that itself lies below /tmp is bound back into
# the private /tmp at its own path, so the programs and scripts stay reachable.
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
    if [ ! -e "/tmp/$name" ]; then mkdir "/tmp/$name"; mount --bind "/mnt/outer-tmp/$name" "/tmp/$name"; fi
  done
  exec dbus-run-session -- python3 "$@"' sh "$keep" "$here/${LV_E2E_SCRIPT:-run_e2e.py}" "$@"
