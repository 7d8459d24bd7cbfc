# The two commands a developer needs: `make run` and `make test`. Both install what is missing first.
.PHONY: run test deps build build-asan test-asan engine clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Starts the desktop program when there is a display, else the engine on its own (it prints its
# handshake line and serves until stopped).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x build/dev/shell/kestrio ]; then \
		exec build/dev/shell/kestrio; \
	else \
		exec build/dev/engine/kestrio-engine; \
	fi

test: build build-asan
	bash scripts/run-tests.sh

clean:
	rm -rf build
