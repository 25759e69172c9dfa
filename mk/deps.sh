#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when it is missing.
# Runs as root (CI) or through sudo; otherwise prints what to install and
# fails. Packages that are only downloaded (not installed) are cached.
set -euo pipefail

# Installed packages. Extend here; one package per line.
PACKAGES=(
  g++
  gcc-multilib
  g++-multilib
  make
  binutils
  python3
  libgtest-dev
  googletest
  qemu-system-x86
  ovmf-ia32
  mtools
  dosfstools
  fdisk
  gdisk
  valgrind
  help2man
  xxd
  lib32z1-dev
  ntfs-3g
  xfsprogs
  attr
  fonts-dejavu-core
  otf2bdf
  pcf2bdf
  unifont
  xfonts-base
  e2fsprogs
  xorriso
  genisoimage
  xorriso
  hfsutils
  reiserfsprogs
  systemd
)

# Packages fetched with `apt-get download` and kept as .deb files in
# $DEB_CACHE (unpacked by the tests that need them, never installed).
DOWNLOADS=(
  busybox-static:i386
)

# Kernel images for the demo and the Linux boot tests: the image each of
# these meta packages currently depends on (fetched like DOWNLOADS). Other
# flavours are fetched by the tests that need them: `deps.sh --kernel amd64`.
KERNEL_METAS=(
  linux-image-686:i386
)
declare -A KERNEL_FLAVOURS=(
  [686]=linux-image-686:i386
  [amd64]=linux-image-amd64:amd64
)

REPO=$(cd "$(dirname "$0")/.." && pwd)
DEB_CACHE=${DEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk/debs}

only_kernel=0
case "${1:-}" in
  --deb-cache)
    echo "$DEB_CACHE"
    exit 0
    ;;
  --kernel)
    meta=${KERNEL_FLAVOURS[${2:-}]:-}
    if [ -z "$meta" ]; then
      echo "deps: --kernel takes one of: ${!KERNEL_FLAVOURS[*]}" >&2
      exit 2
    fi
    KERNEL_METAS=("$meta")
    only_kernel=1
    ;;
esac

export DEBIAN_FRONTEND=noninteractive

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo DEBIAN_FRONTEND=noninteractive "$@"
  else
    return 127
  fi
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    as_root apt-get update -q || return $?
    updated=1
  fi
}

missing=()
if [ "$only_kernel" -eq 0 ]; then
  for p in "${PACKAGES[@]}"; do
    installed "$p" || missing+=("$p")
  done
else
  DOWNLOADS=()
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  if ! { apt_update && as_root apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
    echo "deps: cannot install packages (need root or sudo). Install them with:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# i386 packages need the architecture in dpkg's list.
needs_i386=0
for p in "${DOWNLOADS[@]}" "${KERNEL_METAS[@]}"; do
  case "$p" in *:i386) needs_i386=1 ;; esac
done
if [ "$needs_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386 &&
  [ "$(dpkg --print-architecture)" != i386 ]; then
  echo "deps: adding the i386 architecture"
  as_root dpkg --add-architecture i386 && updated=0 && apt_update || {
    echo "deps: cannot add the i386 architecture (need root or sudo)" >&2
    exit 1
  }
fi

# download_deb NAME ARCH: NAME_*_ARCH.deb into the cache unless it is there.
download_deb() {
  if compgen -G "$DEB_CACHE/${1}_*_${2}.deb" >/dev/null; then
    return 0
  fi
  echo "deps: downloading $1:$2"
  if ! (cd "$DEB_CACHE" && apt-get download -q "$1:$2"); then
    apt_update || true
    (cd "$DEB_CACHE" && apt-get download -q "$1:$2") || {
      echo "deps: cannot download $1:$2" >&2
      exit 1
    }
  fi
}

# Downloads: each package's .deb once; a file in the cache is not fetched
# again (apt-get download names it PACKAGE_VERSION_ARCH.deb).
mkdir -p "$DEB_CACHE"
for p in "${DOWNLOADS[@]}"; do
  name=${p%%:*}
  arch=${p#*:}
  [ "$arch" = "$p" ] && arch=$(dpkg --print-architecture)
  download_deb "$name" "$arch"
done

if [ "${#KERNEL_METAS[@]}" -gt 0 ]; then
  mkdir -p "$DEB_CACHE"
  for meta in "${KERNEL_METAS[@]}"; do
    arch=${meta#*:}
    # A cached image of the flavour will do; otherwise ask what the meta needs.
    flavour=${meta%%:*}
    flavour=${flavour#linux-image-}
    if compgen -G "$DEB_CACHE/linux-image-*-${flavour}_*_${arch}.deb" >/dev/null; then
      continue
    fi
    image=$(apt-cache depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -n 1)
    if [ -z "$image" ]; then
      apt_update || true
      image=$(apt-cache depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -n 1)
    fi
    [ -n "$image" ] || {
      echo "deps: cannot resolve $meta" >&2
      exit 1
    }
    download_deb "$image" "$arch"
  done
fi

# The GoogleTest sources the Makefile builds -m32.
if [ ! -f /usr/src/googletest/googletest/src/gtest-all.cc ]; then
  echo "deps: /usr/src/googletest is missing although libgtest-dev is installed" >&2
  exit 1
fi
exit 0
