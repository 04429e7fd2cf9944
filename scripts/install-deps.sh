#!/usr/bin/env bash
# Installs what is missing on Debian 12. Idempotent and quiet when everything is already there.
#
#   scripts/install-deps.sh --run   what building and running the agent and the demo need
#                                   (./run.sh, ./run.sh --demo)
#   scripts/install-deps.sh         that, and what the tests, CI and the package check need
#                                   (./test.sh, .ci/run, scripts/check-package.sh): GoogleTest,
#                                   the browser and Node packages, clang, the package tools
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --run) mode=run ;;
  "" | --test) ;;
  *)
    echo "usage: scripts/install-deps.sh [--run | --test]" >&2
    exit 2
    ;;
esac

# Building and running: the compiler and build tools, the libraries the agent links (the ticket
# renderer's QR codes, barcodes, PNG and bitmap font; udev's monitor for USB printers coming and
# going; Avahi's client for printers announced on the network), the icons' renderer (run at build
# time), the CA bundle for the service's TLS, and curl for the demo.
run_packages=(
  g++ cmake ninja-build pkg-config python3
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev ca-certificates curl libarchive-dev
  libqrencode-dev libzint-dev libpng-dev fonts-terminus libudev-dev
  libavahi-client-dev
)

test_packages=(
  make
  libgtest-dev libgmock-dev libbenchmark-dev
  # the network discovery test runs the Avahi daemon on a message bus of its own and announces
  # printers with python3-zeroconf
  avahi-daemon dbus python3-zeroconf
  openssl
  nodejs npm chromium
  # the proof that the tests hold on a busy machine; zbarimg reads the renderer's codes back
  stress-ng zbar-tools
  # the Debian package and its check
  dpkg-dev desktop-file-utils systemd udev man-db iproute2 lintian
  # the thread-safety build and the fuzz targets (fuzz/run.sh); the crash campaign needs
  # python3, iproute2 and unshare
  clang-14 libclang-rt-14-dev
)

apt_packages=("${run_packages[@]}")
[[ $mode == run ]] || apt_packages+=("${test_packages[@]}")

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages; accept those when present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "instalando paquetes: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ $mode == run ]] && exit 0

if [[ -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && npm ci --silent --no-audit --no-fund)
    touch tests/browser/node_modules
  fi
fi
