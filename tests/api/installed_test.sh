#!/usr/bin/env bash
# The package as a user gets it: cmake --install into a scratch prefix, the example project
# (examples/user-tests) configured, built and tested against it; then the .deb (cpack), its
# dependencies installed on this machine, unpacked into a scratch root and its demo run.
#   installed_test.sh BUILD_DIR SOURCE_DIR FIRMWARE_ELF
set -euo pipefail
build=$1 source=$2 firmware=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== cmake --install into $scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log"
for f in bin/f746sim include/f746sim/board.h share/man/man1/f746sim.1 share/f746sim/boards/default.toml \
  share/f746sim/STM32F746.svd; do
  [ -e "$scratch/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$scratch/prefix/bin/f746sim" --version

echo "== the example project against the installed package"
cp -r "$source/examples/user-tests" "$scratch/user-tests"
cmake -S "$scratch/user-tests" -B "$scratch/user-tests/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DFIRMWARE="$firmware" >"$scratch/configure.log" || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/user-tests/build" >"$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
ctest --test-dir "$scratch/user-tests/build" --output-on-failure

echo "== the .deb"
(cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/deb/f746sim_*.deb)
echo "$(basename "$deb"): depends on $(dpkg-deb -f "$deb" Depends)"
# every dependency it names is a package this machine has (a fresh one gets them with apt)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g'); do
  dpkg-query -W -f='${Status}\n' "$dep" 2>/dev/null | grep -q "install ok installed" || { echo "depends on $dep, not installed"; exit 1; }
done
dpkg-deb -x "$deb" "$scratch/root"
"$scratch/root/usr/bin/f746sim" --press 0.7s --until 1.2s --serial-out "$scratch/demo.out" \
  "$scratch/root/usr/share/f746sim/firmware.elf" 2>"$scratch/demo.err"
out=$(tr -d '\0' <"$scratch/demo.out")
case "$out" in
  "This is a test program! "*"User key is pressed!"*) echo "the demo ran: $(grep -c . "$scratch/demo.err") LED lines" ;;
  *) echo "the demo did not run as it should:"; printf '%q\n' "$out"; cat "$scratch/demo.err"; exit 1 ;;
esac
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3  # the Python Debian's packages are for
PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" \
  "$python" -c 'import f746sim; print("python module", f746sim.__version__)'
echo "installed package: passed"
