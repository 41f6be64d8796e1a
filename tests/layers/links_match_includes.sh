#!/bin/sh
# Fails when a layer's links in CMakeLists.txt (its stowline_layer line, and
# stowline_lib's links for the top layer in src/) and the layers its non-test
# sources include differ: a link nothing includes keeps a door open that the
# code does not use, and an include the line does not name compiles only
# through another layer's links.
#   links_match_includes.sh SOURCE_DIR
set -eu
root=${1:?usage: links_match_includes.sh SOURCE_DIR}
cmake_file=$root/CMakeLists.txt

# One statement per line: "stowline_layer(name args...)" and the top layer's
# "target_link_libraries(stowline_lib PUBLIC ...)", comments dropped.
statements=$(sed 's/#.*//' "$cmake_file" | tr '\n' ' ' | tr -s ' ' |
  grep -oE 'stowline_layer\([^)]*\)|target_link_libraries\(stowline_lib [^)]*\)')

layers=$(printf '%s\n' "$statements" | sed -n 's/^stowline_layer(\([a-z_]*\).*/\1/p')
if [ -z "$layers" ]; then
  echo "no stowline_layer lines found in $cmake_file" >&2
  exit 2
fi

is_layer() {
  printf '%s\n' "$layers" | grep -qx "$1"
}

# The layers named in a statement's arguments, sorted, one a line.
linked() {
  printf '%s\n' "$1" | grep -oE 'stowline_[a-z_]+' | sed 's/^stowline_//' |
    while read -r name; do
      if is_layer "$name"; then echo "$name"; fi
    done | sort -u
}

# The folders that the files include ("folder/..."), sorted, one a line,
# without the layer's own.
included() {
  own=$1
  shift
  cat "$@" | sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' | sort -u | grep -vx "$own" || true
}

status=0
compare() {
  name=$1 links=$2 includes=$3
  for l in $links; do
    if ! printf '%s\n' "$includes" | grep -qx "$l"; then
      echo "$name: links stowline_$l, but none of its sources includes a header of $l/"
      status=1
    fi
  done
  for i in $includes; do
    if ! is_layer "$i"; then
      echo "$name: includes $i/, which is no layer a production library may use"
      status=1
    elif ! printf '%s\n' "$links" | grep -qx "$i"; then
      echo "$name: includes headers of $i/, but does not link stowline_$i"
      status=1
    fi
  done
}

for layer in $layers; do
  statement=$(printf '%s\n' "$statements" | grep "^stowline_layer(${layer}[ )]")
  # The layer's own name is the statement's first word, not a link.
  links=$(linked "${statement#stowline_layer("$layer"}")
  set --
  for f in "$root/src/$layer"/*.h "$root/src/$layer"/*.cc; do
    case $f in
      *_test.cc) ;;
      *) [ -f "$f" ] && set -- "$@" "$f" ;;
    esac
  done
  if [ $# -eq 0 ]; then
    echo "$layer: no sources in src/$layer/"
    status=1
    continue
  fi
  compare "$layer" "$links" "$(included "$layer" "$@")"
done

# The top layer: the runs in src/ itself.
statement=$(printf '%s\n' "$statements" | grep '^target_link_libraries(stowline_lib ' || true)
if [ -z "$statement" ]; then
  echo "no target_link_libraries(stowline_lib ...) found in $cmake_file" >&2
  exit 2
fi
set --
for f in "$root"/src/*.h "$root"/src/*.cc; do
  case $f in
    *_test.cc) ;;
    *) set -- "$@" "$f" ;;
  esac
done
compare top "$(linked "$statement")" "$(included "" "$@")"

if [ "$status" -eq 0 ]; then
  echo "every layer links exactly the layers it includes: $(printf "%s\n" "$layers" | tr "\n" " ")top"
fi
exit "$status"
