#!/usr/bin/env bash
# Runs the end-to-end checks inside private mount and network namespaces, with a private session
# bus. Nothing outside the namespaces changes. Exit status 77 (skipped) where namespaces cannot
# be made.
# Usage: run_e2e.sh [--script NAME] <program>...   (NAME: a script beside this one; run_e2e.py
# unless given, which takes <loomvault> <loomvault_e2e>)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script=run_e2e.py
if [ "${1:-}" = "--script" ]; then script="$2"; shift 2; fi
exec "$here/../support/private_world.sh" e2e "$here/$script" "$@"
