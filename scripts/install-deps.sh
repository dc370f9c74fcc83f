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
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The pushgateway package starts a system service; the tests run their own instance.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now prometheus-pushgateway >/dev/null 2>&1 || true
fi
