#!/usr/bin/env bash
# Installs the Debian packages that a task needs, and only those missing.
#   scripts/deps.sh build|test|docs|fuzz|lint|bench ...
set -euo pipefail

packages_for() {
  case "$1" in
    build) echo cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libsystemd-dev libmosquitto-dev libcpp-httplib-dev libssl-dev libjs-dygraphs ;;
    test)  echo cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev libyaml-cpp-dev libsystemd-dev libmosquitto-dev libcpp-httplib-dev libssl-dev libjs-dygraphs libgtest-dev libgmock-dev python3 python3-pytest python3-venv python3-setuptools-whl python3-wheel-whl ser2net mosquitto openssl prometheus chromium chromium-driver python3-selenium ;;
    docs)  echo scdoc doxygen man-db groff-base ;;
    fuzz)  echo clang libclang-rt-14-dev ;;
    lint)  echo clang-format ;;
    bench) echo libbenchmark-dev libcli11-dev python3 python3-serial ser2net libmosquitto-dev mosquitto mosquitto-clients ;;
    *) echo "unknown package group: $1" >&2; exit 2 ;;
  esac
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for group in "${@:-build}"; do
  for pkg in $(packages_for "$group"); do
    installed "$pkg" || missing+=("$pkg")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
