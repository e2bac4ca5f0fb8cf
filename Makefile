# make run   — install what is missing, build, start Quendrile: the window when a display is
#              there, else browser mode (prints the address to open). FOLDER=/path scans it at
#              start; PORT=N fixes the browser-mode port (default: any free one)
# make test  — the same set-up, then every test (sanitized debug build)
# make bench — the scan benchmark against du (not part of make test)

FOLDER ?=
PORT ?= 0
JOBS ?= $(shell nproc)
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQD_WERROR=ON
endif

.PHONY: all deps release debug run test bench clean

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
test: debug
	@cmake --preset release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS) --target quendrile
	cd build/debug && ctest --output-on-failure -j $(JOBS)

bench: release
	@bash bench/run.sh

clean:
	rm -rf build
