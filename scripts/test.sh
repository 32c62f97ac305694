#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the plain build, the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer, the core
# tests under ThreadSanitizer, and the fuzzers. The tests that need a MIDI
# service run on a private JACK server, then on the kernel's ALSA sequencer
# inside a small VM, and there once more with the controller a USB device.
# The plain build's Debian package is checked too (scripts/package-test.sh).
# Prints CTest's summary of each.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh || exit 1

jobs=$(nproc)
failed=()

# run <name> <build folder> <ctest arguments...> -- <cmake arguments...>
run() {
    local name=$1 dir=$2
    shift 2
    local ctest_args=()
    while [[ $# -gt 0 && $1 != -- ]]; do ctest_args+=("$1"); shift; done
    shift
    echo "=== $name"
    if ! cmake -S . -B "$dir" "$@" >/dev/null; then
        failed+=("$name (configure)"); return
    fi
    if ! cmake --build "$dir" -j"$jobs"; then
        failed+=("$name (build)"); return
    fi
    # Tests on real services (a JACK server without realtime scheduling, an X
    # server rendering in software) run one at a time, after the others.
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE "integration|midi" "${ctest_args[@]}" || failed+=("$name")
    ctest --test-dir "$dir" --output-on-failure -j1 -L "integration|midi" "${ctest_args[@]}" \
        --no-tests=ignore || failed+=("$name (integration)")
}

# on_alsa <name> <build folder> [usb]: the MIDI tests of a build folder once
# more, on the sequencer of a VM booting Debian's kernel (these machines have
# no sound devices); with "usb", with the virtual controller a USB device that
# the kernel's own USB MIDI driver serves, as it serves the hardware. In CI a
# VM that cannot start fails the run; elsewhere it says why and the pass is
# skipped.
on_alsa() {
    local name=$1 dir=$2 pass="ALSA" controller=""
    if [[ ${3:-} == usb ]]; then
        pass="ALSA with a USB controller"
        controller=usb
    fi
    echo "=== $name on $pass"
    PRISMDECK_TEST_CONTROLLER=$controller tests/alsa_vm/vm-run ctest --test-dir "$dir" --output-on-failure -j1 -L midi
    local status=$?
    if [[ $status -eq 125 ]]; then
        if [[ ${CI:-} == true ]]; then
            failed+=("$name on $pass (the test VM did not start)")
        else
            echo "Skipped: the test VM did not start (see above); the MIDI tests did not run on $pass."
        fi
    elif [[ $status -ne 0 ]]; then
        failed+=("$name on $pass")
    fi
}

run "tests" build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== package"
./scripts/package-test.sh build || failed+=("package")
on_alsa "tests" build
on_alsa "tests" build usb
run "tests under address and undefined-behaviour sanitizers" build-asan -- \
    -DCMAKE_BUILD_TYPE=Debug -DPRISMDECK_SANITIZE=address,undefined
run "core and hub tests under thread sanitizer" build-tsan -- \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRISMDECK_SANITIZE=thread -DPRISMDECK_APP=OFF
run "fuzzers" build-fuzz -- \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRISMDECK_FUZZ=ON -DPRISMDECK_APP=OFF -DCMAKE_CXX_COMPILER=clang++

if [[ ${#failed[@]} -gt 0 ]]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "All test runs passed."
