#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing velxpm need (clang and its
# runtime libraries for the fuzz targets, llvm for the sanitizers' symbolizer, zlib for
# streaming the bundles' contents, time and pigz for bench/bundles.sh, strace for the test
# that traces an auto run's syncs, shellcheck for the session shell's check, squid and apache2-utils' htpasswd for the proxy tests).
# Runs apt-get update once, then installs only what is missing; safe to run twice.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev qt5keychain-dev qt5-style-plugins
  libqt5sql5 libqt5printsupport5
  nginx-light openssl ca-certificates curl
  squid apache2-utils
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth x11-utils
  zlib1g-dev
  ghostscript time pigz util-linux locales strace shellcheck
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
