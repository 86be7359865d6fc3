#!/usr/bin/env bash
# Puts Zorvadex Desktop in the desktop's application list for this user: its .desktop
# file, pointing at PROGRAM, in $XDG_DATA_HOME/applications, and its icon (the artwork
# of the Windows icon group) under $XDG_DATA_HOME/icons/hicolor.
# Usage: scripts/install_desktop_entry.sh PROGRAM
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath -m "$1")"
data="${XDG_DATA_HOME:-$HOME/.local/share}"

mkdir -p "$data/applications"
# Exec takes the program's absolute path in double quotes; the few characters that
# would need escapes there are refused rather than escaped.
case "$program" in
  *[\"\`\$\\]* | *$'\n'*) echo "install_desktop_entry: unsupported characters in $program" >&2; exit 1 ;;
esac
{
  grep -v '^Exec=' "$root/app/resources/linux/zorvadex-desktop.desktop" | sed -n '1,/^Name=/p'
  printf 'Exec="%s"\n' "$program"
  grep -v '^Exec=' "$root/app/resources/linux/zorvadex-desktop.desktop" | sed '1,/^Name=/d'
} > "$data/applications/zorvadex-desktop.desktop.part"
mv "$data/applications/zorvadex-desktop.desktop.part" "$data/applications/zorvadex-desktop.desktop"

for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png; do
  size="${pair%%:*}"
  mkdir -p "$data/icons/hicolor/$size/apps"
  cp "$root/app/icons/${pair#*:}" "$data/icons/hicolor/$size/apps/zorvadex-desktop.png"
done
# Desktops that cache the icon theme or the application list pick the new files up.
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" 2>/dev/null || true
