# What tools/install, tools/uninstall and tools/package share; sourced, not run.
#
# A built program is a folder (a build tree's app/) holding `loomvault`, the set-up helper
# `loomvault-drive-setup` and `loomvault.build` (version=... and app_id=..., written by CMake).
# A version folder of an installation holds the program and the helper, nothing else.

LV_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LV_RUNTIME_FILES=(loomvault loomvault-drive-setup)
LV_WM_CLASS=Loomvault # GTK's window class for the program `loomvault`

lv_die() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
  exit 1
}

lv_absolute() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
  esac
}

# Builds the release program in $1 (a CMake build folder) and prints the folder of the built
# program. Everything the build prints goes to standard error.
lv_build_release() {
  local build_dir=$1
  "$LV_SOURCE_DIR/tools/bootstrap" >&2
  (cd "$LV_SOURCE_DIR" && cmake --preset release -B "$build_dir" >&2 &&
    cmake --build "$build_dir" --target "${LV_RUNTIME_FILES[@]}" >&2) || lv_die "the build failed"
  printf '%s/app\n' "$build_dir"
}

# Reads the built program's version and application identifier into LV_VERSION and LV_APP_ID.
lv_read_build() {
  local built=$1 key value
  LV_VERSION= LV_APP_ID=
  [ -f "$built/loomvault.build" ] || lv_die "$built holds no loomvault.build: not a built program"
  while IFS='=' read -r key value; do
    case "$key" in
      version) LV_VERSION=$value ;;
      app_id) LV_APP_ID=$value ;;
    esac
  done <"$built/loomvault.build"
  [[ "$LV_VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || lv_die "$built/loomvault.build: bad version \"$LV_VERSION\""
  [[ "$LV_APP_ID" =~ ^[A-Za-z][A-Za-z0-9_.-]*$ ]] || lv_die "$built/loomvault.build: bad app_id \"$LV_APP_ID\""
  local f
  for f in "${LV_RUNTIME_FILES[@]}"; do
    [ -f "$built/$f" ] && [ -x "$built/$f" ] || lv_die "$built/$f is missing or not executable"
  done
}

# Fills the new folder $2 with what the program needs at run time, from the built program $1.
lv_lay_out_version() {
  local built=$1 dest=$2 f
  mkdir -m 0755 "$dest"
  for f in "${LV_RUNTIME_FILES[@]}"; do
    cp -- "$built/$f" "$dest/$f"
    chmod 0755 "$dest/$f"
  done
  sync -- "$dest"/* "$dest"
}
