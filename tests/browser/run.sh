#!/usr/bin/env bash
# Runs the panel's browser tests against the built agent and simulator.
# Usage: tests/browser/run.sh   (expects build/velanu-nubo and build/tools/velanu-sim)
# The agent's panel port is fixed, so the test files run one after another.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VELANU_BUILD_DIR:-$root/build}"

if [[ ! -x "$build/velanu-nubo" ]]; then
  echo "falta $build/velanu-nubo: compila antes el proyecto" >&2
  exit 1
fi
if [[ ! -x "$build/tools/velanu-sim" && ! -x "$build/tools/sim/velanu-sim" ]]; then
  echo "falta el simulador velanu-sim en $build/tools: compila antes el proyecto" >&2
  exit 1
fi
if [[ ! -x /usr/lib/chromium/chromium && ! -x /usr/bin/chromium ]]; then
  echo "falta chromium (apt-get install -y chromium)" >&2
  exit 1
fi

cd "$here"
if [[ ! -f node_modules/playwright-core/package.json || ! -f node_modules/axe-core/axe.min.js ]]; then
  npm ci --silent --no-audit --no-fund
fi

mkdir -p "$build/screenshots"
export VELANU_BUILD_DIR="$build"
exec node --test --test-concurrency=1 --test-reporter=spec wizard.test.mjs panel.test.mjs order.test.mjs fallback.test.mjs a11y.test.mjs advice.test.mjs cross_origin.test.mjs honest.test.mjs report.test.mjs ticket.test.mjs saving.test.mjs usb_printer.test.mjs drawer.test.mjs
