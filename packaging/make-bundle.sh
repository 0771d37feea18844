#!/usr/bin/env bash
# Makes the Linux application bundle from a build folder and packs it as an update package.
#
#   packaging/make-bundle.sh BUILD_DIR OUT_DIR [VERSION]
#
# Writes OUT_DIR/tavrin/ (the bundle: bin/ with the program and its administrator swap step,
# share/ with the .desktop file, icons and the polkit action of the swap step, and the bundle
# marker) and
# OUT_DIR/tavrin-desktop-VERSION-linux-x86_64.tar.gz (the same folder as the archive's one
# top-level directory). VERSION defaults to the build's project version.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [VERSION]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
version=${3:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
[ -n "$version" ] || { echo "no version found in $build/CMakeCache.txt" >&2; exit 1; }
for program in tavrin-desktop tavrin-bundle-swap; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: build it first" >&2; exit 1; }
done

bundle="$out/tavrin"
rm -rf "$bundle"
install -d -m 0755 "$bundle/bin" "$bundle/share/applications"
install -m 0755 "$build/tavrin-desktop" "$build/tavrin-bundle-swap" "$bundle/bin/"
install -m 0644 "$source_dir/packaging/tavrin-desktop.desktop" "$bundle/share/applications/"
install -D -m 0644 "$source_dir/packaging/com.dulvix.tavrin.bundle-swap.policy" \
  "$bundle/share/polkit-1/actions/com.dulvix.tavrin.bundle-swap.policy"
for size in 32x32 128x128; do
  install -D -m 0644 "$source_dir/icons/$size.png" "$bundle/share/icons/hicolor/$size/apps/tavrin-desktop.png"
done
install -D -m 0644 "$source_dir/icons/128x128@2x.png" "$bundle/share/icons/hicolor/256x256/apps/tavrin-desktop.png"
# The marker: only a folder carrying it is ever replaced by an update.
printf 'Tavrin desktop %s\n' "$version" > "$bundle/.tavrin-bundle"
chmod 0644 "$bundle/.tavrin-bundle"

archive="$out/tavrin-desktop-$version-linux-x86_64.tar.gz"
tar --owner=0 --group=0 --numeric-owner -C "$out" -czf "$archive" tavrin
echo "$archive"
