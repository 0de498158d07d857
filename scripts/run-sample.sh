#!/usr/bin/env bash
# Runs the installer's main job on the sample update source, in a throw-away
# root (scripts/throwaway-root.sh), so that nothing it installs, trusts or
# writes stays on the machine.
#
#   bash scripts/run-sample.sh                    install what the build needs,
#                                                 build the installer and the
#                                                 sample, then run
#   bash scripts/run-sample.sh --run-only [BUILD] only the run, against the
#                                                 built tree (default build/)
#
# The run: the sample's releases (--show-releases), an installation of every
# component of its main product, Torvi (--install-everything), the status
# query (--query-status), the packages the installation added (dpkg-query),
# and their removal (apt-get purge); then the web interface in service mode,
# with headless Chromium installing Torvi through its pages (screenshots in
# BUILD/sample-run/web/), and the removal of those packages. The installer's
# log, the stand-ins' record and the package lists are copied to
# BUILD/sample-run/.
set -euo pipefail

# ---- inside the throw-away root ---------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  installer="$QV_BUILD/quorvance_installer"
  out="$QV_BUILD/sample-run"
  # The sample has builds for Debian 12 on x86_64 only; elsewhere the
  # installer is told that it runs there.
  os=()
  # shellcheck disable=SC1091
  id=$(. /etc/os-release && echo "${ID:-}-${VERSION_ID:-}")
  if [ "$id" != "debian-12" ] || [ "$(uname -m)" != "x86_64" ]; then
    os=(--override-os-name Linux --override-os-vendor Debian --override-os-version 12 --override-os-arch x86_64)
  fi
  step() { printf '\n==> %s\n' "$*"; }
  run() {
    printf '$ %s\n' "${*/#$installer/quorvance_installer}"
    "$@"
  }
  installed() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
  finish() {
    local status=$?
    cp -f /tmp/velocamp3.log "$out/velocamp3.log" 2>/dev/null || true
    cp -f "$QV_RECORD" "$out/stand-ins.log"
    [ "$status" -eq 0 ] || printf '\nrun-sample: the run failed (status %s); the log is in the build tree'"'"'s sample-run/\n' "$status" >&2
    exit "$status"
  }
  trap finish EXIT

  # What the run leaves in these places must be what the README's undo list
  # of a real server names. Only the run's own writes count (the overlays'
  # upper layers): the machine below may gain a folder there meanwhile.
  work=/tmp/qv-sample-run
  mkdir -p "$work"
  places=(/tmp "/root=$QV_LAYERS/root/upper" "/var/cache=$QV_LAYERS/var/upper/cache"
    "/usr/local=$QV_LAYERS/usr/upper/local")
  bash "$QV_SRC/scripts/left-behind.sh" snapshot "$work/places-before" "${places[@]}"
  ipcs -m >"$work/segments-before"

  installed >"$work/before"
  step "Releases of the sample's products"
  run "$installer" --source "$QV_SOURCE" --show-releases "${os[@]}"
  step "Installing every component of Torvi, the sample's main product"
  run "$installer" --source "$QV_SOURCE" --select-product-id torvi --select-release-latest \
    --install-everything --no-daemon --notify-email operator@example.invalid "${os[@]}"
  step "Status of the installer"
  run "$installer" --query-status
  step "Packages the installation added"
  installed >"$work/after"
  comm -13 "$work/before" "$work/after" >"$work/added"
  if [ ! -s "$work/added" ]; then
    echo "run-sample: the installation added no package" >&2
    exit 1
  fi
  dpkg-query -W -f '${Package} ${Version}\n' $(cat "$work/added") | tee "$out/installed-packages.txt"
  step "Removing them"
  run apt-get purge -y $(cat "$work/added")
  installed >"$work/left"
  if [ -n "$(comm -12 "$work/added" "$work/left")" ]; then
    echo "run-sample: still installed: $(comm -12 "$work/added" "$work/left" | tr '\n' ' ')" >&2
    exit 1
  fi
  step "The web interface: service mode, then a browser installing Torvi"
  web=$(run "$installer" --source "$QV_SOURCE" --service-mode "${os[@]}")
  printf '%s\n' "$web" | sed 's/^Secret: .*/Secret: (hidden)/'
  secret=$(printf '%s\n' "$web" | sed -n 's/^Secret: //p')
  if [ -z "$secret" ]; then
    echo "run-sample: service mode printed no secret" >&2
    exit 1
  fi
  # The web server answers once the installer has started it (waited for
  # up to five minutes: the machine may be busy).
  listening() { (exec 3<>/dev/tcp/127.0.0.1/8447) 2>/dev/null; }
  for _ in $(seq 1 3000); do listening && break; sleep 0.1; done
  listening || { echo "run-sample: the web interface does not listen on port 8447" >&2; exit 1; }
  # Headless Chromium through the end-to-end tests' browser script: the
  # summary, Custom, a component whose requirement is missing, a refused
  # setting, the progress to its end and the log; a screenshot of each page.
  mkdir -p "$work/browser-home"
  HOME="$work/browser-home" /usr/bin/python3 "$QV_SRC/tests/e2e/data/web_browser.py" whole_installation \
    https://127.0.0.1:8447 "$work/browser-home" "$out/web-failure" "secret=$secret" password=sample-pass-1 confirm=Product \
    "screenshots=$out/web" exit=yes
  # The installer ends on the browser's exit request.
  for _ in $(seq 1 3000); do listening || break; sleep 0.1; done
  if listening; then
    echo "run-sample: the web interface did not end" >&2
    exit 1
  fi
  step "Packages the browser's installation added, and their removal"
  installed >"$work/after-web"
  comm -13 "$work/before" "$work/after-web" >"$work/added-web"
  if [ ! -s "$work/added-web" ]; then
    echo "run-sample: the browser's installation added no package" >&2
    exit 1
  fi
  mapfile -t added_web <"$work/added-web"
  dpkg-query -W -f '${Package} ${Version}\n' "${added_web[@]}" | tee "$out/installed-packages-web.txt"
  run apt-get purge -y "${added_web[@]}"

  step "What the run left behind"
  undo=$(sed -n '/^What a run leaves behind/,/^## /p' "$QV_SRC/README.md")
  bash "$QV_SRC/scripts/left-behind.sh" new "$work/places-before" "${places[@]}" | while read -r path; do
    echo "$path"
    if ! grep -qF -- "$path" <<<"$undo"; then
      echo "run-sample: $path is left behind, but the README's undo list does not name it" >&2
      exit 1
    fi
  done
  if ! diff -q "$work/segments-before" <(ipcs -m) >/dev/null && ! grep -qF "ipcrm -M 567671" <<<"$undo"; then
    echo "run-sample: the status segment is left behind, but the README's undo list does not name it" >&2
    exit 1
  fi
  step "Done"
  echo "The installer's log, the stand-ins' record, the package lists and the web pages' screenshots are in the build tree's sample-run/."
  exit 0
fi

# ---- on the machine -----------------------------------------------------------
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${1:-}" = "--run-only" ]; then
  build=${2:-build}
  # The test command skips the run (status 77) where the throw-away root
  # cannot be made.
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --ipc --pid --net --fork true 2>/dev/null; then
    echo "run-sample: skipped: the throw-away root needs root and namespaces" >&2
    exit 77
  fi
elif [ "$(id -u)" -ne 0 ]; then
  echo "run-sample: run as root (the run needs namespaces and mounts)" >&2
  exit 1
else
  build=build
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target quorvance_installer sample_update_source
fi
if [ ! -x "$build/quorvance_installer" ]; then
  echo "run-sample: $build/quorvance_installer is not built" >&2
  exit 1
fi
rm -rf "$build/sample-run"
mkdir -p "$build/sample-run"
exec bash scripts/throwaway-root.sh "$build" bash -c 'exec bash "$QV_SRC/scripts/run-sample.sh" --inside'
