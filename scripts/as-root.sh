# Sourced by the commands that need root, before they change directory. Started by another user, the
# command runs itself again through sudo when there is one; without sudo it says so in one line.
# The caller sets `needs_root_for` to say why it needs root.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$(readlink -f "$0")" "$@"
  fi
  echo "$(basename "$0"): needs root ($needs_root_for); run it as root" >&2
  exit 1
fi
