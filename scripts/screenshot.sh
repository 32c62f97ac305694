#!/usr/bin/env bash
# Redraws docs/screenshot.png, the README's picture of the window: builds
# into build/ (or the folder named), runs the window test that opens
# Prismdeck on a private X server with a demonstration layout (it leaves
# prismdeck-screenshot.png in the build folder) and copies that picture
# without its time stamps, so that an unchanged window gives an unchanged file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
./scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target prismdeck panels_xvfb_test
rm -f "$build/prismdeck-screenshot.png"
ctest --test-dir "$build" --output-on-failure -R '^PanelsXvfbTest\.ShowsADemonstrationLayoutForTheReadme$'
convert "$build/prismdeck-screenshot.png" -strip docs/screenshot.png
echo "docs/screenshot.png updated"
