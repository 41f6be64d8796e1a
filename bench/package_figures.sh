#!/usr/bin/env bash
# Prints the figures of built packages: scripts/package ARCH first, then
#   bench/package_figures.sh [ARCH...]     (default: every architecture found in dist/)
# Per architecture: the package's installed size, the .deb's size, the stripped binary's size,
# and the peak resident set of "stowline -l" (as zv-stowline, in a simulated hub, through
# qemu-user for a foreign architecture; qemu's own memory is included). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(stowline VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build_arch=$(dpkg --print-architecture)
archs=("$@")
if [ "${#archs[@]}" -eq 0 ]; then
  for deb in dist/stowline_"${version}"_*.deb; do
    a=${deb##*_}
    archs+=("${a%.deb}")
  done
fi
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
printf '%-6s %14s %12s %14s %16s\n' arch installed_KiB deb_bytes binary_bytes peak_RSS_KiB
for arch in "${archs[@]}"; do
  deb=dist/stowline_${version}_$arch.deb
  rm -rf "${tmp:?}/$arch"
  dpkg-deb -x "$deb" "$tmp/$arch"
  binary=$tmp/$arch/usr/bin/stowline
  # The simulated hub takes the root side from beside the tool.
  cp "$tmp/$arch/usr/libexec/stowline/stowline-root" "$tmp/$arch/usr/bin/"
  runner=()
  case $arch in
    "$build_arch") ;;
    arm64) runner=(/usr/bin/qemu-aarch64-static) ;;
    armhf) runner=(/usr/bin/qemu-arm-static) ;;
  esac
  out=$(python3 tests/e2e/simhub.py exec --binary "$binary" -- \
    /usr/bin/time -v "${runner[@]}" /usr/bin/stowline -l 2>&1) || {
      echo "$out" >&2
      exit 1
    }
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' <<<"$out")
  printf '%-6s %14s %12s %14s %16s\n' "$arch" "$(dpkg-deb -f "$deb" Installed-Size)" \
    "$(stat -c %s "$deb")" "$(stat -c %s "$binary")" "$rss"
done
