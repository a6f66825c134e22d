# Shell helpers of the set-up scripts (sourced, not run). Expects a `log` function.

# install_apt_packages PACKAGE...: installs those not installed yet (sudo when not root).
install_apt_packages() {
  local missing=() p
  for p in "$@"; do
    # nodejs may come from elsewhere on a machine that already has a working node and npm
    if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing: ${missing[*]}"
  local sudo=""
  [[ $(id -u) == 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# verify FILE SHA256: succeeds when FILE exists with that digest
verify() { [[ -f $1 ]] && echo "$2  $1" | sha256sum --check --status; }
