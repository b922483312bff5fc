#!/usr/bin/env bash
# Makes a Debian bookworm machine ready to build and run the suite. Idempotent; run as root.
# Everything comes from Debian's archive: Catch2 v3 from bookworm-backports, the rest from bookworm.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

backports=/etc/apt/sources.list.d/bookworm-backports.sources
if [ ! -f "$backports" ]; then
  cat > "$backports" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

packages=(cmake g++ make libboost-context-dev libbenchmark-dev spirv-tools)
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c '^install ok installed$'; }
if [ "$(installed "${packages[@]}" catch2)" -ne $((${#packages[@]} + 1)) ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${packages[@]}"
  apt-get install -y -qq --no-install-recommends -t bookworm-backports catch2
fi
