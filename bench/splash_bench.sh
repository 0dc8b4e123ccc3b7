#!/usr/bin/env bash
# Times the splash window from the program's start to its painted page, against a minimal
# WebKitGTK program showing the same page, under Xvfb (see splash_bench.py). Runs inside private
# mount and network namespaces with a private session bus (tests/support/private_world.sh):
# nothing is reachable over the network, so the program's main window never loads and the splash
# stays. Exit status 77 (skipped) where Xvfb, the session bus or the namespaces are missing.
# Usage: splash_bench.sh [--runs N] [--dump DIR] <loomvault> <splash_reference> <splash_watch>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb dbus-run-session unshare python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "splash bench: $tool is missing (tools/bootstrap installs it); skipped" >&2
    exit 77
  fi
done
exec "$here/../tests/support/private_world.sh" --quiet-bus "splash bench" "$here/splash_bench.py" "$@"
