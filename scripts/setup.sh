#!/usr/bin/env bash
# Installs the Debian packages the project needs (idempotent; apt-get runs only
# when something is missing). Needs root, or sudo, when it has to install.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev
  portaudio19-dev libsamplerate0-dev libresample1-dev libgsm1-dev libasound2-dev
  qt6-base-dev
  sox libsox-fmt-base
  tinyproxy dante-server microsocks
  multimon-ng espeak-ng
  python3 xvfb xauth libxcb1-dev libxcb-xtest0-dev openbox
  locales util-linux
  libacl1-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

install_missing() {
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Peers such as tinyproxy or danted must not be started by their package
  # scripts: the tests start their own instances on free loopback ports.
  local policy_dir=/usr/sbin
  policy_added=0
  if [ ! -e "$policy_dir/policy-rc.d" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy_dir/policy-rc.d" >/dev/null
    $SUDO chmod 755 "$policy_dir/policy-rc.d"
    policy_added=1
  fi
  trap 'if [ "$policy_added" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi' EXIT

  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ ${#missing[@]} -ne 0 ]; then
  install_missing
fi

# Locales the tests run programs under: UTF-8 and single-byte ones for the
# console's output (one of them a character set with no Windows code page),
# and one whose separators are the other way round for typed and shown
# numbers; each generated once.
LOCALES=(ru_RU:UTF-8 ru_RU:KOI8-R de_DE:UTF-8 hy_AM:ARMSCII-8)
for l in "${LOCALES[@]}"; do
  input=${l%%:*} charmap=${l##*:}
  if [ "$(LC_ALL=$input.$charmap locale charmap 2>/dev/null)" != "$charmap" ]; then
    echo "setup: making the locale $input.$charmap"
    $SUDO localedef -i "$input" -f "$charmap" "$input.$charmap"
  fi
done
