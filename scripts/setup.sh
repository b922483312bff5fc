#!/usr/bin/env bash
# Makes a Debian bookworm machine ready to build and run the suite. Idempotent; run as root.
# Everything comes from Debian's archive: Catch2 v3 from bookworm-backports, the rest from bookworm.
# The backports source uses the archive address of the machine's own bookworm source, so a
# machine behind a mirror or proxy keeps using it.
set -euo pipefail

packages=(cmake g++ make libboost-context-dev libbenchmark-dev)
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c '^install ok installed$'; }
if [ "$(installed "${packages[@]}" catch2)" -eq $((${#packages[@]} + 1)) ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

# Prints "<suite> <archive address> <signed-by or empty>" for every enabled deb source, from
# one-line (.list) and deb822 (.sources) files alike.
configured_sources() {
  local lists=() sources=()
  shopt -s nullglob
  [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  lists+=(/etc/apt/sources.list.d/*.list)
  sources=(/etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  if [ ${#lists[@]} -gt 0 ]; then
    awk '
      $1 != "deb" { next }
      {
        line = $0; sub(/^deb[ \t]+/, "", line)
        signedBy = ""
        if (line ~ /^\[/) {
          options = line; sub(/\].*$/, "", options); sub(/^\[/, "", options)
          if (match(options, /signed-by=[^ \t]+/))
            signedBy = substr(options, RSTART + 10, RLENGTH - 10)
          sub(/^\[[^]]*\][ \t]*/, "", line)
        }
        split(line, field, /[ \t]+/)
        print field[2], field[1], signedBy
      }' "${lists[@]}"
  fi
  if [ ${#sources[@]} -gt 0 ]; then
    awk '
      function flush(  i, u, s, nu, ns) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          nu = split(uris, u, / +/); ns = split(suites, s, / +/)
          for (i = 1; i <= ns; i++) if (nu > 0) print s[i], u[1], signedBy
        }
        types = uris = suites = signedBy = enabled = ""
      }
      FNR == 1 && NR > 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
        if (key == "types:") types = value
        else if (key == "uris:") uris = value
        else if (key == "suites:") suites = value
        else if (key == "signed-by:") signedBy = value
        else if (key == "enabled:") enabled = value
      }
      END { flush() }' "${sources[@]}"
  fi
}

if ! configured_sources | awk '$1 == "bookworm-backports" { found = 1 } END { exit !found }'; then
  read -r _ archive signed_by < <(configured_sources | awk '$1 == "bookworm"' | head -n 1) || true
  if [ -z "${archive:-}" ]; then
    echo "setup.sh: no bookworm package source is configured in /etc/apt; add the machine's" \
      "bookworm source first (Catch2 v3 comes from its bookworm-backports suite)" >&2
    exit 1
  fi
  {
    echo "Types: deb"
    echo "URIs: $archive"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    if [ -n "$signed_by" ]; then echo "Signed-By: $signed_by"; fi
  } > /etc/apt/sources.list.d/bookworm-backports.sources
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
apt-get install -y -qq --no-install-recommends -t bookworm-backports catch2
