#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing Tessun, run as root.
# Idempotent: installs only the packages that are missing and unpacks the
# third-party source packages into .deps/ once.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"

# Debian source packages and the exact upstream versions the code is written against.
SOURCE_PACKAGES=(imgui kissfft cpp-httplib)
declare -A EXPECTED_VERSION=(
    [imgui]="1.86"
    [kissfft]="131.1.0"
    [cpp-httplib]="0.11.4"
)

APT_PACKAGES=(
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    cmake ninja-build clang-format clang-tidy
    wine64 wine xvfb xauth imagemagick libgl1-mesa-dri tesseract-ocr tesseract-ocr-rus
    fonts-wqy-microhei
    pulseaudio pulseaudio-utils
    googletest nlohmann-json3-dev dpkg-dev
    iproute2 util-linux python3
    sox espeak-ng
)

log() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (package installation needs it)"

apt_updated=0
apt_update_once() {
    if [ "$apt_updated" -eq 0 ]; then
        log "updating package lists"
        apt-get update -qq || die "apt-get update failed"
        apt_updated=1
    fi
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt_update_once
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || die "apt-get install failed for: ${missing[*]}"
fi

# A deb-src entry is needed for 'apt-get source'. It is derived from the
# machine's own binary entries so that the mirror configuration stays the
# machine's.
have_deb_src() {
    grep -rqsE '^(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
add_deb_src() {
    local out=/etc/apt/sources.list.d/tessun-deb-src
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        grep -qE '^Types:.*\bdeb\b' "$f" || continue
        grep -qi 'debian' "$f" || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$f" >> "$out.sources"
        printf '\n' >> "$out.sources"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list > "$out.list"
        [ -s "$out.list" ] || rm -f "$out.list"
    fi
    have_deb_src || die "could not derive a deb-src entry from the apt sources"
}

fetch_source() {
    local pkg="$1" want="${EXPECTED_VERSION[$1]}"
    local stamp="$DEPS/$pkg.stamp"
    if [ -f "$stamp" ] && [ -d "$DEPS/$pkg" ]; then
        return 0
    fi
    if ! have_deb_src; then
        log "adding a deb-src entry derived from the existing apt sources"
        add_deb_src
        apt_updated=0
    fi
    apt_update_once
    local work="$DEPS/.download-$pkg"
    rm -rf "$work" "$DEPS/$pkg"
    mkdir -p "$work"
    log "fetching source package $pkg"
    (cd "$work" && apt-get source -qq --download-only "$pkg" >/dev/null 2>&1) \
        || die "apt-get source failed for $pkg"
    local dsc
    dsc="$(ls "$work"/*.dsc 2>/dev/null | head -n1)"
    [ -n "$dsc" ] || die "no .dsc downloaded for $pkg"
    local version upstream
    version="$(sed -nE 's/^Version:[[:space:]]*//p' "$dsc" | head -n1)"
    upstream="${version#*:}"
    upstream="${upstream%%-*}"
    upstream="${upstream%%+*}"
    [ "$upstream" = "$want" ] || die "source package $pkg has version $version, expected upstream $want"
    # Plain extraction applies Debian's patches (security fixes among them).
    (cd "$work" && dpkg-source -x "$(basename "$dsc")" src >"$DEPS/$pkg.extract.log" 2>&1) \
        || die "dpkg-source failed for $pkg"
    mv "$work/src" "$DEPS/$pkg"
    rm -rf "$work"
    echo "$version" > "$stamp"
    log "unpacked $pkg $version"
}

mkdir -p "$DEPS"
for pkg in "${SOURCE_PACKAGES[@]}"; do
    fetch_source "$pkg"
done
log "ready"
