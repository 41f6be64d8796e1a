#!/bin/sh
# Puts one saved app file back in place for stowline.
#
#   restore.sh FOLDER DIR/ APP_BASE
#
# FOLDER/APP_BASE is the saved copy; it goes back as DIR/BASE, where BASE is APP_BASE after
# its first "_". The new content is written to a temporary file beside the destination and
# renamed over it, so a reader sees either the old file or the new one, never a torn one.
# An existing destination keeps its owner, group and mode; a new one is created as root
# with mode 0644 (stowline sets the recorded owner and mode afterwards).
#
# Exit status: 0 when the file is in place, 1 when it could not be put back, 2 when the
# arguments are refused. stowline runs it as its own user; it raises itself to root through
# sudo, which the package allows for exactly this path.
set -eu

self=/usr/share/zelvano/stowline/restore.sh

refuse() {
  echo "restore.sh: $*" >&2
  exit 2
}

fail() {
  echo "restore.sh: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -n "$self" "$@"
fi

[ "$#" -eq 3 ] || refuse "usage: restore.sh FOLDER DIR/ APP_BASE"
folder=$1
dir=$2
name=$3

# The arguments name places on the hub; anything that could lead elsewhere is refused.
case $folder in
  /*) ;;
  *) refuse "folder must be an absolute path: $folder" ;;
esac
case $dir in
  /*/ | /) ;;
  *) refuse "directory must be absolute and end in /: $dir" ;;
esac
for path in "$folder" "$dir"; do
  case /$path/ in
    */../* | */./*) refuse "path with . or .. components: $path" ;;
  esac
done
case $name in
  *[/]* | *..*) refuse "name with / or ..: $name" ;;
  ?*_?*) ;;
  *) refuse "name is not app_base: $name" ;;
esac
base=${name#*_}
[ "$base" != . ] || refuse "bad base name: $base"

source=$folder/$name
target=$dir$base
if [ ! -f "$source" ] || [ -L "$source" ]; then
  fail "$source: no such regular file"
fi
if [ -L "$target" ] || { [ -e "$target" ] && [ ! -f "$target" ]; }; then
  fail "$target: not a regular file"
fi

mkdir -p -- "$dir" || fail "cannot create $dir"
tmp=$(mktemp -- "$dir.$base.XXXXXX") || fail "cannot create a temporary file in $dir"
trap 'rm -f -- "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

cat -- "$source" >"$tmp" || fail "cannot write $tmp"
if [ -e "$target" ]; then
  chown --reference="$target" -- "$tmp" || fail "cannot give $tmp the owner of $target"
  chmod --reference="$target" -- "$tmp" || fail "cannot give $tmp the mode of $target"
else
  chmod 0644 -- "$tmp" || fail "cannot set the mode of $tmp"
fi
sync -- "$tmp" || fail "cannot flush $tmp"
mv -fT -- "$tmp" "$target" || fail "cannot rename $tmp to $target"
trap - EXIT
exit 0
