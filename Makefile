# make run   — install what is missing, build, start Quendrile (FOLDER=/path, default /)
# make test  — the same set-up, then every test (sanitized debug build)
# make bench — the scan benchmark against du (not part of make test)

FOLDER ?= /
JOBS ?= $(shell nproc)
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQD_WERROR=ON
endif

.PHONY: all deps release debug run test bench clean

all: release

deps:
	@bash scripts/install-deps.sh

release: deps
	@cmake --preset release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/release -j $(JOBS)

debug: deps
	@cmake --preset debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/debug -j $(JOBS)

run: release
	./build/release/quendrile --scan "$(FOLDER)"

test: debug
	cd build/debug && ctest --output-on-failure -j $(JOBS)

bench: release
	@bash bench/run.sh

clean:
	rm -rf build
