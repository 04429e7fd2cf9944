#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine and checks what it installed: the binary
# answers, the desktop entries, the user unit, the udev rule and the manual page are valid, and
# upgrading and removing the package leave the users' data folders alone. Removes the package
# again at the end. Needs root; reuses the build folder of ./test.sh (BUILD_DIR to choose another).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "check-package.sh: run it as root: it installs and removes the package" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
build=${BUILD_DIR:-build}
version=$(sed -n 's/^project(velanu_nubo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)

work=$(mktemp -d /tmp/nubo-package.XXXXXX)
# apt reads the package as its own unprivileged user.
chmod 755 "$work"
installed=0
cleanup() {
  if ((installed)); then
    apt-get purge -y -qq velanu-nubo </dev/null >/dev/null 2>&1 || dpkg --purge velanu-nubo >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
# check NAME COMMAND...: runs the command; its output is shown only when it fails.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok    $name"
  else
    echo "FAIL  $name"
    [[ -z $out ]] || printf '%s\n' "$out" | sed 's/^/        /'
    failures=$((failures + 1))
  fi
}

# Every file with its mode, size and content, so any change to a folder shows.
snapshot() {
  (cd "$1" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

bash scripts/install-deps.sh

echo "== package"
if [[ ! -f $build/CMakeCache.txt ]]; then
  CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# cpack installs the whole project first, so everything must be built.
cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mkdir -m 755 "$work/deb"
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$work/deb/velanu-nubo_${version}_${arch}.deb
if [[ ! -f $deb ]]; then
  echo "FAIL  no $(basename "$deb"); cpack made: $(ls "$work/deb")"
  exit 1
fi
echo "$(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Recommends | sed 's/^/  /'

fields_ok() {
  [[ $(dpkg-deb -f "$deb" Package) == velanu-nubo ]] || { echo "wrong Package"; return 1; }
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || { echo "wrong Version"; return 1; }
  # Computed from the binary by dpkg-shlibdeps, so the C library and libcurl must be there.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* && $depends == *libcurl4* ]] || { echo "Depends: $depends"; return 1; }
}
check "control fields: name, version, dependencies from the binary" fields_ok

expected_files=(
  /usr/bin/velanu-nubo
  /etc/xdg/autostart/velanu-nubo.desktop
  /usr/share/applications/velanu-nubo.desktop
  /usr/share/doc/velanu-nubo/copyright
  /usr/share/doc/velanu-nubo/changelog.gz
  /usr/lib/systemd/user/velanu-nubo.service
  /usr/lib/udev/rules.d/70-velanu-nubo.rules
  /usr/share/man/man1/velanu-nubo.1.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected_files+=("/usr/share/icons/hicolor/${size}x${size}/apps/velanu-nubo.png")
done
contents_ok() {
  local listed missing=0
  listed=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')
  for f in "${expected_files[@]}"; do
    grep -qxF "$f" <<<"$listed" || { echo "missing $f"; missing=1; }
  done
  # Nothing from the build or the tests comes along.
  grep -vE '/$' <<<"$listed" | grep -vxF -f <(printf '%s\n' "${expected_files[@]}") && return 1
  return "$missing"
}
check "package holds exactly the installed layout" contents_ok

# A data folder that exists before the package does.
before_dir=$work/home/.config/velanu-nubo
mkdir -p "$(dirname "$before_dir")"
mkdir -m 700 "$before_dir"
(
  umask 077
  printf '{"printer":"/dev/usb/lp0"}\n' >"$before_dir/config.json"
  printf '2025/03/05 09:07:03 Velanu Nubo 0.1.1 arrancando (linux/amd64)\n' >"$before_dir/velanu-nubo.log"
)
snapshot "$before_dir" >"$work/before.snap"

# Lintian on the package: no error; its warnings are listed (each has its reason in the README).
lintian_ok() {
  local out
  out=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -v '^warning: running with root privileges')
  [[ -z $out ]] || printf '%s\n' "$out"
  ! grep -q '^E: ' <<<"$out"
}
check "lintian: no error" lintian_ok
lintian --no-tag-display-limit "$deb" 2>/dev/null | grep '^W: ' | sed 's/^/note  /' || true

copyright_ok() {
  local text
  text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velanu-nubo/copyright)
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$text" &&
    grep -qx 'License: OFL-1.1' <<<"$text" && grep -q 'The Sora Project Authors' <<<"$text"
}
check "machine-readable copyright with the Sora typeface's licence" copyright_ok

echo "== install"
apt-get install -y -qq --no-install-recommends "$deb" </dev/null >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
installed=1
bin=/usr/bin/velanu-nubo
man_page=/usr/share/man/man1/velanu-nubo.1.gz
# Slim Debian images tell dpkg to leave manual pages out: then check the page from the package.
man_installed=1
if [[ ! -e $man_page ]]; then
  man_installed=0
  echo "note  dpkg left $man_page out (path-exclude); the page is checked from the package"
  mkdir "$work/extracted"
  dpkg-deb -x "$deb" "$work/extracted"
fi
check "installed as $bin" test -x "$bin"

version_ok() {
  local out
  out=$("$bin" --version 2>&1) || { echo "exit status $?: $out"; return 1; }
  [[ $out == "Velanu Nubo $version" ]] || { echo "printed: $out"; return 1; }
}
check "velanu-nubo --version prints \"Velanu Nubo $version\"" version_ok

# The installed agent in a network namespace of its own, so the panel port is free.
run_dir=$work/run/velanu-nubo
panel_ok() {
  local out
  # shellcheck disable=SC2016
  out=$(unshare -n sh -c '
    ip link set lo up
    "$3" --no-tray --data-dir "$1" 2>"$2" &
    pid=$!
    code=$(curl -sS -o /dev/null -w "%{http_code}" --retry 20 --retry-connrefused --retry-delay 1 \
      --max-time 5 http://127.0.0.1:17321/) || code="no answer"
    kill -TERM "$pid"
    wait "$pid"
    echo "$code $?"' sh "$run_dir" "$work/agent.err" "$bin")
  # A stop from outside is a clean quit: status 0, and the log says so last.
  [[ $out == "200 0" ]] || { echo "answer and exit status: $out"; cat "$work/agent.err"; return 1; }
  [[ $(tail -n 1 "$run_dir/velanu-nubo.log") == *" Velanu Nubo se detiene" ]] ||
    { tail -n 3 "$run_dir/velanu-nubo.log"; return 1; }
  [[ $(stat -c %a "$run_dir") == 700 && $(stat -c %a "$run_dir/velanu-nubo.log") == 600 ]] ||
    { ls -la "$run_dir"; return 1; }
  grep -q "Velanu Nubo $version arrancando (linux/amd64)" "$run_dir/velanu-nubo.log" ||
    { cat "$run_dir/velanu-nubo.log"; return 1; }
}
check "the agent serves the panel (GET / answers 200) and stops on SIGTERM" panel_ok
[[ -d $run_dir ]] && snapshot "$run_dir" >"$work/run.snap"

check "desktop-file-validate: menu entry" desktop-file-validate /usr/share/applications/velanu-nubo.desktop
check "desktop-file-validate: autostart entry" desktop-file-validate /etc/xdg/autostart/velanu-nubo.desktop

unit_ok() {
  local out man=yes
  mkdir -m 700 "$work/xdg-runtime"
  # A user manager needs a runtime folder; the manual page named in the unit is looked up too.
  ((man_installed)) || man=no
  out=$(XDG_RUNTIME_DIR=$work/xdg-runtime systemd-analyze --user verify --man=$man \
    /usr/lib/systemd/user/velanu-nubo.service 2>&1) || { echo "$out"; return 1; }
  [[ -z $out ]] || { echo "$out"; return 1; }
  out=$(systemctl --global is-enabled velanu-nubo.service 2>&1) || true
  [[ $out == disabled ]] || { echo "is-enabled: $out"; return 1; }
}
check "systemd-analyze --user verify: user unit, installed but not enabled" unit_ok

# systemd 252 has no "udevadm verify": "udevadm test" parses every rules file (a complaint names
# the file and line) and runs the rules against a made-up device, in a mount namespace with
# folders of its own over /dev, /run/udev and a corner of /sys, so nothing on the machine changes.
udev_tags() {
  # shellcheck disable=SC2016
  unshare -m sh -ec '
    mount --make-rprivate /
    mkdir -p /run/udev
    for d in /dev /run/udev /sys/devices/virtual; do mount -t tmpfs none "$d"; done
    dev=/sys/devices/virtual/usb/$1
    mkdir -p "$dev" /sys/devices/virtual/class/usbmisc
    printf "MAJOR=180\nMINOR=%s\nDEVNAME=usb/%s\n" "$2" "$1" >"$dev/uevent"
    ln -s ../../class/usbmisc "$dev/subsystem"
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$dev" 2>&1' sh "$@"
}
udev_ok() {
  local lp hid
  lp=$(udev_tags lp0 0)
  hid=$(udev_tags hiddev0 96)
  grep -q "^Reading rules file: /usr/lib/udev/rules.d/70-velanu-nubo.rules" <<<"$lp" ||
    { echo "rule not read"; echo "$lp" | tail -20; return 1; }
  if grep -E "^/[^ ]*70-velanu-nubo\.rules:[0-9]+" <<<"$lp"; then return 1; fi
  grep -qE "^TAGS=.*:uaccess:" <<<"$lp" || { echo "lp0 without uaccess:"; echo "$lp" | tail -20; return 1; }
  if grep -qE "^TAGS=.*:uaccess:" <<<"$hid"; then echo "other usbmisc devices get uaccess too"; return 1; fi
}
check "udev rule parses and tags USB printers (only them) uaccess" udev_ok

man_ok() {
  local page=$man_page out warnings
  if ((man_installed)); then
    [[ $(man -w velanu-nubo) == "$page" ]] || { echo "man -w: $(man -w velanu-nubo 2>&1)"; return 1; }
  else
    page=$work/extracted$man_page
  fi
  out=$(MANWIDTH=80 MANPAGER=cat man -l "$page" 2>&1)
  grep -qE "^ +velanu-nubo +- +link +between +the +Velanu" <<<"$out" || { echo "$out"; return 1; }
  warnings=$(MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$warnings"; return 1; }
}
check "man -l renders the manual page without warnings" man_ok

echo "== upgrade and removal"
# An agent of an ordinary user runs while the package is upgraded (installing the same package
# again runs the upgrade path of the maintainer scripts), then removed: the upgrade stops it and
# starts the new program as that user with the same command line; the removal stops it. All in a
# network namespace of its own (the agent postinst starts lands there too), so the panel port of
# the machine stays free.
agent_data=$work/agent-of-nobody
mkdir -m 700 "$agent_data"
chown 65534:65534 "$agent_data"
# shellcheck disable=SC2016
upgrade_log=$(unshare -n bash -c '
  ip link set lo up
  agents() {
    local d
    for d in /proc/[0-9]*; do
      [[ $(readlink "$d/exe" 2>/dev/null) == /usr/bin/velanu-nubo && $(stat -c %u "$d") == 65534 ]] &&
        echo "${d#/proc/}"
    done
    return 0
  }
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=/nonexistent PATH=/usr/bin:/bin \
    /usr/bin/velanu-nubo --no-tray --data-dir "$1" </dev/null >/dev/null 2>&1 &
  old=$!
  for _ in $(seq 100); do [[ -e $1/ipc.key ]] && break; sleep 0.1; done
  echo "old running: $(agents)"
  dpkg -i --force-confdef --force-confold "$2" >/dev/null 2>&1 && echo "upgraded"
  # A guard only: the old agent is to be gone once dpkg returns (a zombie until reaped).
  for _ in $(seq 100); do
    [[ $(awk "{print \$3}" "/proc/$old/stat" 2>/dev/null) =~ ^(Z|)$ ]] && break
    sleep 0.1
  done
  [[ $(awk "{print \$3}" "/proc/$old/stat" 2>/dev/null) =~ ^(Z|)$ ]] || { echo "old still running"; kill "$old"; }
  wait "$old"
  echo "old exit status: $?"
  new=""
  for _ in $(seq 100); do new=$(agents); [[ -n $new && -e $1/ipc.key ]] && break; sleep 0.1; done
  echo "new running: ${new:-none}: $(tr "\0" " " <"/proc/$new/cmdline" 2>/dev/null)"
  # Upgraded again: the agent started quietly by the first upgrade is not given the flag twice.
  dpkg -i --force-confdef --force-confold "$2" >/dev/null 2>&1 && echo "upgraded again"
  for _ in $(seq 100); do [[ ! -e /proc/$new ]] && break; sleep 0.1; done
  for _ in $(seq 100); do new=$(agents); [[ -n $new && -e $1/ipc.key ]] && break; sleep 0.1; done
  echo "again running: ${new:-none}: $(tr "\0" " " <"/proc/$new/cmdline" 2>/dev/null)"
  apt-get remove -y -qq velanu-nubo </dev/null >/dev/null 2>&1 && echo "removed"
  for _ in $(seq 100); do [[ -z $(agents) ]] && break; sleep 0.1; done
  echo "after removal: ${new:+$(agents)}"
' sh "$agent_data" "$deb" 2>&1)
upgrade_ok() {
  local want
  want=$(printf '%s\n' "upgraded" "old exit status: 0" "upgraded again" "removed" "after removal: ")
  grep -qE '^old running: [0-9]+$' <<<"$upgrade_log" &&
    grep -qE '^new running: [0-9]+: /usr/bin/velanu-nubo --no-tray --data-dir '"$agent_data"' --background $' <<<"$upgrade_log" &&
    grep -qE '^again running: [0-9]+: /usr/bin/velanu-nubo --no-tray --data-dir '"$agent_data"' --background $' <<<"$upgrade_log" &&
    [[ $(grep -vE '^(old|new|again) running' <<<"$upgrade_log") == "$want" ]] || { echo "$upgrade_log"; return 1; }
}
check "upgrade stops a running agent and starts the new one as its user; removal stops it" upgrade_ok
check "binary gone after removal" test ! -e /usr/bin/velanu-nubo
check "menu entry, unit and rule gone after removal" test ! -e /usr/share/applications/velanu-nubo.desktop \
  -a ! -e /usr/lib/systemd/user/velanu-nubo.service -a ! -e /usr/lib/udev/rules.d/70-velanu-nubo.rules
# The autostart entry is a configuration file: it stays until purge, and its TryExec makes sessions
# skip it meanwhile.
check "apt-get purge" apt-get purge -y -qq velanu-nubo
check "autostart entry gone after purge" test ! -e /etc/xdg/autostart/velanu-nubo.desktop
installed=0
check "data folder made before the package: untouched" diff "$work/before.snap" <(snapshot "$before_dir")
check "data folder of the agent's run: untouched" diff "$work/run.snap" <(snapshot "$run_dir")

if ((failures)); then
  echo "check-package.sh: $failures check(s) failed"
  exit 1
fi
echo "check-package.sh: all checks passed"
