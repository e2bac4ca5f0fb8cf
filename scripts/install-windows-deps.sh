#!/usr/bin/env bash
# Installs what the Windows build needs: the MinGW-w64 cross compiler and Wine from Debian's
# packages, then oneTBB, fmt, brotli, RE2, zstd and GoogleTest cross-built from Debian's own sources into a
# cache outside the clone, keyed by the versions of everything that goes into it. Idempotent: a
# complete cache entry is used as it is; the system's apt configuration is never changed (the
# source packages come through a private sources list).
#
# Prints the cache folder (the prefix the `windows` preset is pointed at) as its last line.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 nsis zip dpkg-dev
          libtbb-dev libfmt-dev libbrotli-dev libre2-dev libzstd-dev libboost-dev libcpp-httplib-dev googletest
          nlohmann-json3-dev libasio-dev cmake ninja-build
          unicode-data perl python3)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

version() { dpkg-query -W -f='${Version}' "$1"; }
# The same source versions as the Linux libraries installed beside them.
declare -A src_version=(
  [onetbb]=$(version libtbb-dev)
  [fmtlib]=$(version libfmt-dev)
  [brotli]=$(version libbrotli-dev)
  [cpp-httplib]=$(version libcpp-httplib-dev)
  [re2]=$(version libre2-dev)
  [libzstd]=$(version libzstd-dev)
)
key_text="mingw=$(version g++-mingw-w64-x86-64-posix) gtest=$(version googletest) boost=$(version libboost-dev)"
key_text+=" json=$(version nlohmann-json3-dev) asio=$(version libasio-dev)"
for s in onetbb fmtlib brotli cpp-httplib re2 libzstd; do key_text+=" $s=${src_version[$s]}"; done
# Raise when the build steps below change, so a new cache entry is built.
key_text+=" recipe=1"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

cache_root=${QD_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quendrile-windows-deps}
prefix=$cache_root/$key
# The web view SDK from NuGet (its version pinned there), beside the cache entries: it writes
# $cache_root/webview2.cmake, which the windows preset reads.
bash "$here/windows-webview2.sh" "$cache_root" >&2
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

echo "Cross-building the Windows libraries into $prefix (once per version set)" >&2
work=$(mktemp -d "$cache_root.work.XXXXXX" 2>/dev/null || { mkdir -p "$cache_root"; mktemp -d "$cache_root/work.XXXXXX"; })
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"/{include,lib,headers,src}

# Debian's source packages through private sources lists and private package lists: first with
# the security and update suites, then the release alone (a mirror may lack one of them).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
setup_apt() {  # name suites...
  local dir=$work/apt-$1
  shift
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/sources.list"
  for suite in "$@"; do
    case $suite in
      *-security) echo "deb-src http://deb.debian.org/debian-security $suite main" ;;
      *) echo "deb-src http://deb.debian.org/debian $suite main" ;;
    esac >>"$dir/sources.list"
  done
  apt-get -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root update -qq >&2
}
apt_in() {  # name apt-arguments...
  local dir=$work/apt-$1
  shift
  apt-get -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User=root "$@"
}
setup_apt all "$codename" "$codename-updates" "$codename-security"
setup_apt release "$codename"
(
  cd "$work"
  for s in onetbb fmtlib brotli cpp-httplib re2 libzstd; do
    if ! apt_in all source --download-only -qq "$s=${src_version[$s]}" >/dev/null 2>&1 &&
       ! apt_in release source --download-only -qq "$s" >/dev/null 2>&1; then
      echo "The source package $s could not be fetched." >&2
      exit 1
    fi
  done
  for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done
)
srcdir() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -n1; }

toolchain=$here/../cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
cross_build() {  # name source-dir cmake-args...
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; exit 1; }
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; exit 1; }
  cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1
}

cross_build fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF
cross_build brotli "$(srcdir brotli)" -DBROTLI_DISABLE_TESTS=ON
# Static oneTBB: one program file without DLLs beside it.
cross_build tbb "$(srcdir onetbb)" -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBB_ENABLE_IPO=OFF
# Debian's RE2 source leaves out its generated tables; they are made again from the Unicode data
# of Debian's own package, as Debian's build does.
re2_dir=$(srcdir re2)
(
  cd "$re2_dir"
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
) || { echo "RE2's tables could not be generated." >&2; exit 1; }
cross_build re2 "$re2_dir" -DRE2_BUILD_TESTING=OFF
# zstd (saved scans): its CMake project lives below build/cmake; the static library only, with
# the multi-threaded compressor.
cross_build zstd "$(srcdir libzstd)/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON
cross_build gtest /usr/src/googletest -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF

# brotli names its static archives *-static; give them the names its pkg-config files use,
# with the common part listed where a static link needs it.
for l in common dec enc; do
  [[ -f $prefix/lib/libbrotli$l-static.a ]] && cp "$prefix/lib/libbrotli$l-static.a" "$prefix/lib/libbrotli$l.a"
done
# Its DLL build comes along regardless; only the static one is wanted.
rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll
for l in dec enc; do
  cat >"$prefix/lib/pkgconfig/libbrotli$l.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libbrotli$l
Description: brotli, cross-built static
Version: ${src_version[brotli]%%-*}
Libs: -L\${libdir} -lbrotli$l -lbrotlicommon
Cflags: -I\${includedir}
EOF
done

# cpp-httplib: the whole single header from the source package (the tests' HTTP client).
httplib_dir=$(srcdir cpp-httplib)
cp "$httplib_dir/httplib.h" "$prefix/include/httplib.h"
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
Name: cpp-httplib
Description: single-header HTTP client and server
Version: ${src_version[cpp-httplib]%%-*}
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir}
EOF

# Header-only libraries from Debian's packages: an include folder holding only them, so the
# cross compiler never sees the host's other headers.
ln -s /usr/include/boost "$prefix/headers/boost"
ln -s /usr/include/nlohmann "$prefix/headers/nlohmann"
ln -s /usr/include/asio "$prefix/headers/asio"
ln -s /usr/include/asio.hpp "$prefix/headers/asio.hpp"
mkdir -p "$prefix/lib/cmake/nlohmann_json"
cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/headers")
endif()
set(nlohmann_json_FOUND TRUE)
EOF

printf '%s\n' "$key_text" >"$prefix/.complete"
echo "$prefix"
