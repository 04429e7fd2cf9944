#!/usr/bin/env bash
# ESLint, pinned in package.json, over the panel page's inline script (lint_page.mjs).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -f node_modules/eslint/package.json || ! -f node_modules/@eslint/js/package.json ||
      ! -f node_modules/globals/package.json ]]; then
  npm ci --silent --no-audit --no-fund
fi
exec node lint_page.mjs "$@"
