#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent and quiet
# when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the ticket renderer (render/) and its checks: QR codes, barcodes, PNG; zbarimg reads them back
  libqrencode-dev libzint-dev libpng-dev zbar-tools
  openssl curl
  nodejs npm chromium
  # the Debian package and its check
  python3 dpkg-dev desktop-file-utils systemd udev man-db iproute2
  # the fuzz targets (fuzz/run.sh); the crash campaign needs python3, iproute2 and unshare
  clang-14 libclang-rt-14-dev
)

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

if [[ -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && npm ci --silent --no-audit --no-fund)
    touch tests/browser/node_modules
  fi
fi
