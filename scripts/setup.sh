#!/usr/bin/env bash
# Installs what building (and, with --tests, testing) needs on Debian 12.
# Runs apt-get only for packages that are missing; needs root for that.
#
#   scripts/setup.sh           build tools and libraries
#   scripts/setup.sh --tests   the above plus the test tools (validator,
#                              Chromium, playwright-core, fuzzing and load tools)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build file libboost-dev nlohmann-json3-dev libgtest-dev
          libsqlite3-dev libdbus-1-dev libc-ares-dev)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(desktop-file-utils chromium clang libclang-rt-14-dev python3 dbus-daemon prometheus)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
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

if [[ "${1:-}" == "--tests" && -f tests/browser/package.json && ! -d tests/browser/node_modules/playwright-core ]]; then
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
