#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Safe to run again: it asks apt only for what is not installed yet.
set -euo pipefail

packages=(
  # build and test
  cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  libclang-rt-14-dev valgrind iproute2
  # independent peers the tests talk to
  tshark gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the command-line tool and the documentation
  libspandsp-dev libsndfile1-dev libsamplerate0-dev libcli11-dev nlohmann-json3-dev doxygen
  # the tool's SDP read back by an independent player, and its man page rendered
  ffmpeg man-db groff-base gstreamer1.0-plugins-bad
  # secure media (SRTP)
  libsrtp2-dev
  # checking the Debian packages
  lintian
  # the interface checked against the last release: additions only
  abigail-tools
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
