#!/usr/bin/env bash
# Installs the page's npm packages into ui/node_modules when they are missing or when
# ui/package-lock.json changed since the last install. Idempotent and quiet when up to date.
set -euo pipefail

ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)"
stamp="$ui_dir/node_modules/.quendrile-lock.sha256"
want="$(sha256sum "$ui_dir/package-lock.json" | cut -d' ' -f1)"

if [[ -d "$ui_dir/node_modules" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi

echo "Installing the page's npm packages (npm ci in ui/)"
(cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
