#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Prismdeck
# need, and only those that are missing. Safe to run again.
set -euo pipefail

PACKAGES=(
    # toolchain; Python draws the icon's sizes at build time (assets/make_icon.py)
    g++ cmake make pkg-config python3
    # core
    nlohmann-json3-dev libstb-dev
    # MIDI
    libasound2-dev libjack-jackd2-dev
    # window; beyond DejaVu Sans (Latin, Greek, Cyrillic, Hebrew, Arabic,
    # symbols), small fonts for the scripts it lacks, which the window
    # finds through fontconfig for the characters it shows (installed
    # sizes, Debian 12): Chinese, Japanese and Korean, 5.1 MB; the Indic
    # scripts, Thai, Lao, Khmer, Myanmar and Sinhala, 5.1 MB; more
    # symbols, 3.1 MB
    libimgui-dev libglfw3-dev libgl-dev libx11-dev libfontconfig-dev fonts-dejavu-core
    fonts-wqy-microhei fonts-noto-ui-core fonts-symbola
    # tray
    libglib2.0-dev libdbusmenu-glib-dev
    # tests, fuzzers and benchmarks; the start-up benchmark watches the
    # window through the X Damage extension; openbox is the window manager
    # the tray tests run the window under, to see it get the focus
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev libxdamage-dev
    jackd2 dbus xvfb xauth xdotool imagemagick openbox
    # the Debian package and its check (scripts/package-test.sh): cpack finds
    # the binaries with file and their libraries with dpkg-shlibdeps
    # (dpkg-dev); the validators for the desktop entry and the AppStream
    # metadata; lintian; xprop (x11-utils) to read the window's class
    dpkg-dev file desktop-file-utils appstream lintian x11-utils
    # ALSA sequencer test VM (tests/alsa_vm/vm-run): the emulator, the guest's
    # shell and tools, module indexing and the initramfs, the kernel's xz
    # stream, the sequencer's command-line tools, and the Python the self-test
    # runs. The kernel itself is downloaded into the VM's cache, not installed.
    qemu-system-x86 busybox-static kmod cpio xz-utils alsa-utils python3-minimal
)

missing=()
for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
