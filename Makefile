# make run   — install what is missing, build, start Quendrile: the window when a display is
#              there, else browser mode (prints the address to open). FOLDER=/path scans it at
#              start; PORT=N fixes the browser-mode port (default: any free one)
# make test  — the same set-up, then every test: the Linux suites (sanitized debug build), then
#              the Windows suites (MinGW-w64 cross build) under Wine
# make windows — the Windows program users get, from the optimised windows-release build:
#              build/windows-release/dist/Quendrile/, a zip of it and its installer (the
#              symbols stay in build/windows-release/*.debug)
# make bench — the scan benchmark against du, and quendrile.exe against a plain Win32 walk
#              under Wine (not part of make test)

FOLDER ?=
PORT ?= 0
JOBS ?= $(shell nproc)
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQD_WERROR=ON
endif

.PHONY: all deps release debug run test test-linux test-windows windows windows-build bench clean

all: release

deps:
	@bash scripts/install-deps.sh
	@bash scripts/ui-setup.sh

release: deps
	@cmake --preset release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

debug: deps
	@cmake --preset debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/debug -j $(JOBS)

run: release
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec ./build/release/quendrile $(if $(FOLDER),"$(FOLDER)"); \
	else \
	  echo "No display: starting browser mode. Open the address below; Ctrl-C stops it." >&2; \
	  exec ./build/release/quendrile --serve --port "$(PORT)" $(if $(FOLDER),"$(FOLDER)"); \
	fi

# The tests also run the program built without sanitizers (where running out of memory can be
# seen as it happens to users).
test: test-linux test-windows

test-linux: debug
	@cmake --preset release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS) --target quendrile
	cd build/debug && ctest --output-on-failure -j $(JOBS)

# The cross-built libraries come from a cache outside the clone (built on first use).
windows-build: deps
	@deps=$$(bash scripts/install-windows-deps.sh | tail -n 1) && \
	  cmake --preset windows -DQD_WINDOWS_DEPS="$$deps" -DQD_LINUX_BINARY="$(CURDIR)/build/debug/quendrile" \
	        $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/windows -j $(JOBS)

# The tests run on the sanitized build; its `stage` folder is what the installer's test installs.
test-windows: windows-build
	@cmake --build build/windows --target stage
	@bash scripts/windows-test.sh build/windows $(JOBS)

windows: deps
	@deps=$$(bash scripts/install-windows-deps.sh | tail -n 1) && \
	  cmake --preset windows-release -DQD_WINDOWS_DEPS="$$deps" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/windows-release -j $(JOBS) --target installer
	@python3 tests/windows/pe_check.py $$(sed -n 's/^project(quendrile VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) \
	  --shipped build/windows-release/dist/Quendrile/quendrile.exe build/windows-release/dist/Quendrile/quendrile.com
	@echo "build/windows-release/dist/Quendrile/, build/windows-release/dist/Quendrile-*-windows-x64.zip and Quendrile-*-setup.exe"

bench: release
	@deps=$$(bash scripts/install-windows-deps.sh | tail -n 1) && \
	  cmake --preset windows-release -DQD_WINDOWS_DEPS="$$deps" $(CMAKE_FLAGS) >/dev/null
	@bash bench/run.sh

clean:
	rm -rf build
