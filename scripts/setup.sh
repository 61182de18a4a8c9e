#!/bin/sh
# Installs what the builds and tests need on Debian 12, idempotently.
# Quiet when everything is already there.
set -eu

# Native (fvtool, formats and their tests) and i386 (the module's host build)
# libraries side by side.
PKGS="g++-multilib libgtest-dev libgtest-dev:i386 libbenchmark-dev:i386 qemu-user \
cmake ninja-build clang lld llvm clang-format libclang-rt-14-dev \
nlohmann-json3-dev libcli11-dev python3 xxd liblzma-dev liblzma-dev:i386 \
qemu-system-x86 ovmf-ia32 ovmf qemu-efi-aarch64 qemu-efi-arm uefitool-cli 7zip"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing$missing"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
