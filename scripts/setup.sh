#!/usr/bin/env bash
# Installs what building (and, with --tests, testing) needs on Debian 12.
# Runs apt-get only for packages that are missing; needs root for that.
#
#   scripts/setup.sh           build tools and libraries
#   scripts/setup.sh --tests   the above plus the test tools (validator,
#                              Chromium, playwright-core, fuzzing and load tools)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build file python3 libboost1.81-dev libboost-json1.81-dev nlohmann-json3-dev libgtest-dev
          libsqlite3-dev libdbus-1-dev libc-ares-dev libssl-dev)
# npm installs the dashboard's chart library (below); a Node.js from another
# source that brings its own npm is as good as Debian's packages.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(desktop-file-utils chromium clang libclang-rt-14-dev dbus-daemon prometheus ccache)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The dashboard's chart library, embedded into the agent when it is built.
if [[ ! -f resources/dashboard/vendor/node_modules/uplot/dist/uPlot.iife.min.js ]]; then
  (cd resources/dashboard/vendor && npm ci --no-audit --no-fund --silent)
fi

if [[ "${1:-}" == "--tests" && -f tests/browser/package.json && ! -d tests/browser/node_modules/playwright-core ]]; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
