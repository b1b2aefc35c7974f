#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestro need, when
# they are missing. Safe to run again: it does nothing when all is present.
# Set KESTRO_NO_CROSS=1 to skip the aarch64 cross toolchain.
set -euo pipefail

native=(g++ cmake ninja-build make googletest python3 pkg-config
        libsodium-dev libargon2-dev libssl-dev libbenchmark-dev locales tzdata)
cross=(g++-aarch64-linux-gnu qemu-user
       libsodium-dev:arm64 libargon2-dev:arm64 libssl-dev:arm64 libc6:arm64 libstdc++6:arm64)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
want=("${native[@]}")
if [ "${KESTRO_NO_CROSS:-0}" != 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    need_update=1
  fi
  want+=("${cross[@]}")
fi
# The benchmark pairs (make bench) time Kestro against Lua 5.4 with hyperfine.
if [ "${KESTRO_BENCH:-0}" = 1 ]; then want+=(hyperfine lua5.4); fi
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# A comma-decimal locale for the locale-independence tests of number parsing.
ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
  fi
}

if [ ${#missing[@]} -eq 0 ] && [ -z "${need_update:-}" ]; then
  ensure_test_locale
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
ensure_test_locale
