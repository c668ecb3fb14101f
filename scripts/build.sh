#!/usr/bin/env bash
# Configures and builds Tagvane in build/ (Release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAGVANE_WERROR=ON "$@" >/dev/null
ninja -C build
