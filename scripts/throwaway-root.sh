#!/usr/bin/env bash
# Runs a command as root in a throw-away root: nothing it installs, trusts or
# writes stays on the machine, except what it writes below the build tree.
#
#   scripts/throwaway-root.sh BUILD_DIR COMMAND [ARG...]
#
# The root has private mount, IPC, PID and network namespaces (loopback
# only), tmpfs on /tmp and /run, and overlays over /etc, /var, /usr, /opt and
# /root (the machine below, a tmpfs above), all gone when the command ends.
# apt sees no source of the machine's own: only
#   - the sample update source of the build tree (BUILD_DIR/sample-update-
#     source), served over loopback HTTP at http://127.0.0.1:8480/sample/,
#     its apt repository signed by the key the build made for it;
#   - a repository of the running release ("bookworm", version 12, one
#     package), made and signed here with a key of the run's own,
# and it trusts only those two keys. Stand-ins record what the run hands to
# `mail` and to the control panel's service script /etc/init.d/tvx.
#
# The command runs with the working directory / and these variables:
#   QV_BUILD    the build tree (a bind mount; writes land in the real tree)
#   QV_SRC      the source tree this script belongs to (read-only)
#   QV_SOURCE   the sample update source's URL
#   QV_RECORD   the file the stand-ins append to
#   QV_HTTP_LOG the web server's log, one line per request
#   QV_LAYERS   the overlays' layers: QV_LAYERS/<d>/upper holds what the
#               command wrote below /<d>
# Both trees are seen at paths without blanks. The exit status is the
# command's.
set -euo pipefail

readonly top_inside=/run/qv-throwaway
readonly port=8480

if [ "${1:-}" != "--inside" ]; then
  if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR COMMAND [ARG...]" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "throwaway-root: must run as root" >&2
    exit 1
  fi
  build=$(cd "$1" && pwd -P)
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
  shift
  if [ ! -f "$build/sample-update-source/products.inf3" ]; then
    echo "throwaway-root: no sample update source in $build (build the target sample_update_source)" >&2
    exit 1
  fi
  for d in "$build" "$src"; do
    # The trees are bound after the tmpfs covers /run.
    case "$d/" in
      /run/* | /proc/* | /sys/* | /dev/*) echo "throwaway-root: $d cannot be seen from the root" >&2; exit 1 ;;
    esac
  done
  for d in /etc /var /usr /opt /root /tmp /run; do
    [ -d "$d" ] || { echo "throwaway-root: the machine has no $d" >&2; exit 1; }
  done
  exec unshare --mount --ipc --pid --net --fork --mount-proc --propagation private \
    bash "${BASH_SOURCE[0]}" --inside "$build" "$src" "$@"
fi

# ---- inside the namespaces (process 1 of the PID namespace) -----------------
shift
build=$1 src=$2
shift 2

ip link set lo up

# The layers, the bound trees and the web root live on the tmpfs of /run.
mount -t tmpfs -o mode=0755 qv-run /run
mkdir -p /run/lock "$top_inside"/{build,src,www/sample,www/release,layers}
chmod 700 "$top_inside/layers"
mount --bind "$build" "$top_inside/build"
mount --bind "$src" "$top_inside/src"
mount -o remount,bind,ro "$top_inside/src"
mount --bind "$build/sample-update-source" "$top_inside/www/sample"
mount -o remount,bind,ro "$top_inside/www/sample"

for d in etc var usr opt root; do
  mkdir -p "$top_inside/layers/$d/upper" "$top_inside/layers/$d/work"
  mount -t overlay "qv-$d" -o "lowerdir=/$d,upperdir=$top_inside/layers/$d/upper,workdir=$top_inside/layers/$d/work" "/$d"
done
mount -t tmpfs -o mode=1777 qv-tmp /tmp

export HOME=/root LC_ALL=C TZ=UTC PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset http_proxy https_proxy ftp_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY no_proxy NO_PROXY \
  TORVI_INSTALLER_DEBUG VELOCAMP_STATUS_COOKIE GNUPGHOME XDG_CONFIG_HOME || true

# Name lookups from files only, the host's own name on loopback (the
# machine's /etc/hosts may be a bind mount the overlay does not show).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost\n' "$(hostname)" >/etc/hosts
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' >/etc/nsswitch.conf

# apt: no source, key, preference or downloaded index of the machine's.
rm -rf /etc/apt/sources.list.d/* /etc/apt/trusted.gpg.d/* /etc/apt/trusted.gpg /etc/apt/keyrings/* \
  /etc/apt/preferences /etc/apt/preferences.d/* /var/lib/apt/lists/* /var/cache/apt/*.bin \
  /var/cache/apt/archives/*.deb
: >/etc/apt/sources.list
mkdir -p /etc/apt/sources.list.d /var/lib/apt/lists/partial
# Loopback is reached directly whatever proxy the machine configures.
printf 'Acquire::http::Proxy "DIRECT";\nAcquire::Retries "0";\n' >/etc/apt/apt.conf.d/99qv-throwaway
install -m 644 "$top_inside/www/sample/debian/quorvance-bookworm/quorvance-sample-archive.asc" \
  /etc/apt/trusted.gpg.d/qv-sample.asc
# The installer trusts the same key for the sample's signed index.
rm -rf /etc/quorvance_installer/trusted.gpg.d
install -d -m 755 /etc/quorvance_installer/trusted.gpg.d
install -m 644 "$top_inside/www/sample/debian/quorvance-bookworm/quorvance-sample-archive.asc" \
  /etc/quorvance_installer/trusted.gpg.d/qv-sample.asc

# The release repository: one package, signed by a key made for this run.
(
  set -e
  export GNUPGHOME="$top_inside/gnupg"
  mkdir -m 700 "$GNUPGHOME"
  repo="$top_inside/www/release"
  pkg="$top_inside/pkg"
  mkdir -p "$pkg/DEBIAN" "$repo/pool" "$repo/dists/bookworm/main/binary-all"
  printf 'Package: qv-base-files\nVersion: 1.0\nArchitecture: all\nMaintainer: Quorvance sample <sample@example.invalid>\nDescription: the running release of the throw-away root\n' \
    >"$pkg/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip --build "$pkg" "$repo/pool/qv-base-files_1.0_all.deb" >/dev/null
  arch=$(dpkg --print-architecture)
  mkdir -p "$repo/dists/bookworm/main/binary-$arch"
  cd "$repo"
  for a in all "$arch"; do
    apt-ftparchive packages pool >"dists/bookworm/main/binary-$a/Packages"
  done
  apt-ftparchive -o APT::FTPArchive::Release::Origin=Debian -o APT::FTPArchive::Release::Label=Debian \
    -o APT::FTPArchive::Release::Suite=bookworm -o APT::FTPArchive::Release::Codename=bookworm \
    -o APT::FTPArchive::Release::Version=12 -o APT::FTPArchive::Release::Components=main \
    -o "APT::FTPArchive::Release::Architectures=$arch all" release dists/bookworm >"$top_inside/Release"
  mv "$top_inside/Release" dists/bookworm/Release
  gpg --batch --quiet --passphrase '' --quick-gen-key 'Throw-away release <release@example.invalid>' ed25519 sign never
  gpg --batch --quiet --clearsign -o dists/bookworm/InRelease dists/bookworm/Release
  gpg --batch --quiet --armor --export >/etc/apt/trusted.gpg.d/qv-release.asc
  chmod 644 /etc/apt/trusted.gpg.d/qv-release.asc
  gpgconf --kill gpg-agent
) || { echo "throwaway-root: cannot make the release repository" >&2; exit 1; }
echo "deb http://127.0.0.1:$port/release bookworm main" >/etc/apt/sources.list

# Stand-ins: the outcome mail and the control panel's service script.
export QV_RECORD=/var/log/qv-standins.log
: >"$QV_RECORD"
cat >/usr/bin/mail <<'EOF'
#!/bin/sh
# Stand-in for mail(1): records the message instead of sending it.
{ echo "mail $*"; cat; echo; echo "(end of mail)"; } >>/var/log/qv-standins.log
EOF
mkdir -p /etc/init.d
cat >/etc/init.d/tvx <<'EOF'
#!/bin/sh
# Stand-in for the control panel's service script.
echo "tvx $*" >>/var/log/qv-standins.log
EOF
chmod 755 /usr/bin/mail /etc/init.d/tvx

# The web server: the sample and the release repository over loopback.
python3 -m http.server --bind 127.0.0.1 --directory "$top_inside/www" "$port" \
  >"$top_inside/http.log" 2>&1 &
for _ in $(seq 3000); do
  if python3 - "$port" <<'EOF' 2>/dev/null; then break; fi
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
EOF
  sleep 0.05
done

export QV_BUILD="$top_inside/build" QV_SRC="$top_inside/src" QV_SOURCE="http://127.0.0.1:$port/sample/" \
  QV_HTTP_LOG="$top_inside/http.log" QV_LAYERS="$top_inside/layers"
cd /
status=0
"$@" || status=$?
exit "$status"
