#!/usr/bin/env bash
# Installs the Debian packages the build, the simulator and the tests need.
# Does nothing when everything is already there; safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build make g++ pkg-config bc
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  libunicorn-dev
  googletest libgtest-dev
  clang clang-format
  python3
  gdb-multiarch sigrok-cli openocd python3-matplotlib
  libdw-dev lcov
  libboost-dev
  libtomlplusplus-dev
  python3-dev pybind11-dev python3-pybind11 python3-pytest dpkg-dev
)

# Optional, for the benchmarks alone (tests/bench/bench_compute compares the core with QEMU's
# Cortex-M7 board): tools/setup.sh --bench. make and CI never ask for it.
if [ "${1:-}" = --bench ]; then
  packages+=(qemu-system-arm)
fi

# One query for all of them: a package dpkg does not know is missing too.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root (or with sudo) to install them: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
