#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target velanu-nubo
exec build/velanu-nubo "$@"
