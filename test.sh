#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; ends on ctest's summary.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
# Ninja for a new build folder; one that ./run.sh made gets its tests turned on.
CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja} cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
exec ctest --output-on-failure -j"$(nproc)" "$@"
