# Installs the Debian packages given as arguments that are not installed yet.
install_missing_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The Debian font packages whose every font file the corpus test bakes.
font_packages=(fonts-dejavu-core fonts-terminus-otb fonts-noto-color-emoji fonts-noto-cjk fonts-inter-variable
  fonts-unifont fonts-freefont-ttf fonts-symbola xfonts-base xfonts-terminus
  fonts-hanazono)
