#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost1.81-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-dev python3-pytest python3-pytest-asyncio python3-setuptools python3-wheel
  python3-pip python3-venv
  prometheus-pushgateway libcurl4-openssl-dev libxxhash-dev python3-grpcio
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Runs apt-get with the given arguments. While another apt-get or dpkg holds the package manager's
# lock (both set-up commands started at once, an unattended upgrade), it waits for that lock
# instead of failing, for at most lock_wait_s in all.
lock_wait_s=600
lock_deadline=$((SECONDS + lock_wait_s))
apt_get() {
  local err status said=
  err=$(mktemp)
  while :; do
    status=0
    LC_ALL=C apt-get "$@" 2>"$err" || status=$?
    if ((status == 0)) || ! grep -q "Could not get lock" "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$status"
    fi
    if ((SECONDS >= lock_deadline)); then
      cat "$err" >&2
      rm -f "$err"
      echo "gave up after waiting ${lock_wait_s} s for the package manager's lock" >&2
      return "$status"
    fi
    if [ -z "$said" ]; then
      echo "waiting for the package manager's lock, held by another apt-get or dpkg" \
        "(at most ${lock_wait_s} s in all): $(grep -m1 "Could not get lock" "$err")" >&2
      said=1
    fi
    sleep 5
  done
}

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The pushgateway package starts a system service; the tests run their own instance.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now prometheus-pushgateway >/dev/null 2>&1 || true
fi
