#!/usr/bin/env bash
# Fetches the web view SDK for the Windows build from NuGet (a `dotnet restore` of a
# download-only project) into the dependency cache outside the clone, and writes where its header
# (with a forwarding header MinGW-w64 needs) and the x64 loader DLL are to $cache/webview2.cmake, which the windows preset includes.
# Idempotent: once the package is in the cache nothing is asked of the registry again.
#
#   scripts/windows-webview2.sh [CACHE_DIR]     prints the include folders and the loader DLL
set -euo pipefail

readonly package=Microsoft.Web.WebView2
readonly version=1.0.2903.40
cache=${1:-${QD_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/quendrile-windows}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
packages="$cache/nuget"
# NuGet lays packages out as lower-case id / version.
root="$packages/$(tr '[:upper:]' '[:lower:]' <<<"$package")/$version"
include="$root/build/native/include"
loader="$root/build/native/x64/WebView2Loader.dll"

if [[ ! -f "$include/WebView2.h" || ! -f "$loader" ]]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "windows-webview2: dotnet is needed to fetch $package from NuGet" >&2
    exit 1
  fi
  project="$cache/webview2-download"
  mkdir -p "$project"
  # A project that builds nothing: PackageDownload only fetches the package, whatever its
  # target frameworks, and pins the exact version with [..].
  cat >"$project/download.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
    <DisableImplicitNuGetFallbackFolder>true</DisableImplicitNuGetFallbackFolder>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="$package" Version="[$version]" />
  </ItemGroup>
</Project>
CSPROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$project/download.csproj" --packages "$packages" --verbosity quiet >&2
  if [[ ! -f "$include/WebView2.h" || ! -f "$loader" ]]; then
    echo "windows-webview2: $package $version holds no $include/WebView2.h or $loader" >&2
    exit 1
  fi
fi

# The header includes "EventToken.h", which MinGW-w64 ships in lower case; a case-sensitive
# file system needs a forwarding header of that spelling.
shim="$cache/webview2-shim"
mkdir -p "$shim"
[[ -f "$shim/EventToken.h" ]] || printf '#pragma once\n#include <eventtoken.h>\n' >"$shim/EventToken.h"

cat >"$cache/webview2.cmake.tmp" <<CMAKE
# Written by scripts/windows-webview2.sh
set(QD_WEBVIEW2_INCLUDE_DIRS "$include" "$shim")
set(QD_WEBVIEW2_LOADER_DLL "$loader")
CMAKE
mv "$cache/webview2.cmake.tmp" "$cache/webview2.cmake"
echo "$include"
echo "$shim"
echo "$loader"
