#!/usr/bin/env bash
# Makes a Debian bookworm machine ready to build and run the suite. Idempotent; run as root.
# Everything comes from Debian's archive: Catch2 v3 from bookworm-backports, the rest from bookworm.
# The backports source uses the archive address of the machine's own bookworm source, so a
# machine behind a mirror or proxy keeps using it.
set -euo pipefail

packages=(cmake g++ make libboost-context-dev libbenchmark-dev spirv-tools zlib1g-dev
  libseccomp-dev)
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c '^install ok installed$'; }
if [ "$(installed "${packages[@]}" catch2)" -eq $((${#packages[@]} + 1)) ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

# The archive address of the machine's own bookworm source, as apt itself reads its configuration
# (one-line and deb822 files alike), so that a machine behind a mirror or proxy keeps using it.
configured_archive() {
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v suite="$1" '!found && $1 == "deb" && $2 == suite { print $3; found = 1 }'
}

if [ -z "$(configured_archive bookworm-backports)" ]; then
  archive=$(configured_archive bookworm)
  if [ -z "$archive" ]; then
    echo "setup.sh: no bookworm package source is configured in /etc/apt; add the machine's" \
      "bookworm source first (Catch2 v3 comes from its bookworm-backports suite)" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $archive"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
  } > /etc/apt/sources.list.d/bookworm-backports.sources
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
apt-get install -y -qq --no-install-recommends -t bookworm-backports catch2
