# Sourced by the scripts in this folder.
set -euo pipefail

VELMOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages of scripts/debian-packages.txt that are missing.
velmor_install_packages() {
  local wanted pkg missing=()
  local -A installed=()
  wanted=$(grep -v '^#' "$VELMOR_ROOT/scripts/debian-packages.txt" | grep .)
  # One query for the whole list: one per package takes seconds. Packages that dpkg has
  # never heard of are left out of its answer (and make it fail), so they count as missing.
  while read -r pkg; do
    installed[$pkg]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' $wanted 2>/dev/null | awk '$NF == "installed" { print $1 }' || true)
  for pkg in $wanted; do
    [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
  local sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

velmor_jobs() {
  nproc 2>/dev/null || echo 2
}
