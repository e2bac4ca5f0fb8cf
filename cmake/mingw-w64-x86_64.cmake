# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC, posix thread model: the win32
# model has no std::thread or std::mutex). The libraries come from the folder that
# scripts/install-windows-deps.sh prints, passed as QD_WINDOWS_DEPS; tests and tools run under
# Wine (cmake/wine-run.sh; CTest starts test programs through cmake/wine-test-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QD_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QD_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QD_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QD_MINGW}-windres)
set(CMAKE_AR ${QD_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QD_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# Windows 10 APIs (GetTempPath2W is looked up at run time).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

set(CMAKE_FIND_ROOT_PATH /usr/${QD_MINGW})
if(QD_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QD_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${QD_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # Header-only libraries (Boost, nlohmann-json, asio) through a folder that holds only them.
  set(Boost_NO_BOOST_CMAKE ON)
  set(BOOST_INCLUDEDIR ${QD_WINDOWS_DEPS}/headers)
  set(nlohmann_json_DIR ${QD_WINDOWS_DEPS}/lib/cmake/nlohmann_json)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One program file: the C++ runtime, winpthreads and the libraries linked in. With -static the
# C++23 runtime's std::type_info::operator== is defined twice; both copies are the same code.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
