#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-regex-dev
  libboost-thread-dev libboost-date-time-dev
  libcurl4-openssl-dev libssl-dev openssl
  libtinyxml-dev libpam0g-dev
  librpm-dev rpm
  libgtest-dev libgmock-dev libbenchmark-dev
  libdpkg-dev dpkg-dev apt-utils
  libsolv-dev libsolvext-dev libsolv-tools
  zlib1g-dev libexpat1-dev createrepo-c zypper
  gpg gpg-agent gpgv
  python3 python3-pyftpdlib tinyproxy curl
  locales util-linux less iproute2 bmake
  clang libclang-rt-14-dev llvm lld ccache
  python3-pexpect python3-selenium chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages ${missing[*]}; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales the message-catalogue tests switch to.
need_locale() {
  local name="$1" base="$2"
  if ! locale -a 2>/dev/null | grep -qix "$(echo "$name" | sed 's/UTF-8/utf8/')"; then
    localedef -i "$base" -f UTF-8 "$name" 2>/dev/null || true
  fi
}
need_locale de_DE.UTF-8 de_DE
need_locale de_DE.utf8 de_DE
