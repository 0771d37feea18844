#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need (only what is missing).
set -euo pipefail
BUILD_PACKAGES="cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libssl-dev libbrotli-dev libicu-dev
  nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  libkeybinder-3.0-dev libdbusmenu-glib-dev libcurl4-openssl-dev libarchive-dev libegl-dev"
RUN_PACKAGES="xdg-utils ca-certificates"
TEST_PACKAGES="xvfb xauth dbus libglib2.0-bin xdotool x11-utils openbox minisign openssl
  python3 python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 weston"
case "${1:-all}" in
  run) wanted="$BUILD_PACKAGES $RUN_PACKAGES" ;;
  *) wanted="$BUILD_PACKAGES $RUN_PACKAGES $TEST_PACKAGES" ;;
esac
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
