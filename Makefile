# Entry points for a fresh Debian machine: every target installs what it
# needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Debian's interpreter, which has numpy, pytest and dask (another python3 may be first on PATH).
PYTHON ?= /usr/bin/python3

# The second build of `make test`: the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, at -O1 with line tables only (half the compile
# time of -O2 -g, the same reports) and assertions on. The Python package is
# left out of it: the interpreter that would load the module is not
# instrumented.
SAN_BUILD ?= build-asan
SANITIZE ?= address,undefined
SAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp

# The third: clang, with its warnings as errors, and the whole suite again
# (g++ and clang both build korvane warning-free).
CLANG_BUILD ?= build-clang

.PHONY: deps configure build test test-plain test-sanitize test-clang demo install wheel deb clean

deps:
	./scripts/install-deps.sh

# The test builds always build the tests (a build/ reconfigured without them
# for installing still gets them back), and ctest fails when it finds none.
TEST_FLAGS = -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_TOOLS=ON
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(PYTHON) \
	  $(TEST_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-sanitize test-clang

test-plain: build
	cd $(BUILD) && $(CTEST)

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS) $(TEST_FLAGS) \
	  -DKORVANE_SANITIZE=$(SANITIZE) -DKORVANE_BUILD_PYTHON=OFF -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) $(CTEST)

test-clang: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror -DPython_EXECUTABLE=$(PYTHON) $(TEST_FLAGS) \
	  $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	cd $(CLANG_BUILD) && $(CTEST)

demo: build
	./scripts/demo.sh $(BUILD)

# The self-contained wheel in dist/: a Release build of the library and the
# module alone, installed into a staging prefix, packed with the libraries
# the module loads by scripts/make_wheel.py.
WHEEL_BUILD ?= build-wheel
wheel: deps
	cmake -S . -B $(WHEEL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
	  -DKORVANE_BUILD_TOOLS=OFF -DKORVANE_BUILD_GEGL=OFF -DKORVANE_BUILD_PYTHON=ON \
	  -DKORVANE_PYTHON_SITE_DIR=python -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(WHEEL_BUILD) -j $(JOBS)
	rm -rf $(WHEEL_BUILD)/stage
	cmake --install $(WHEEL_BUILD) --prefix $(WHEEL_BUILD)/stage
	$(PYTHON) scripts/make_wheel.py --prefix $(WHEEL_BUILD)/stage --python-dir python --out dist

# Debian packages in dist/ (cmake/DebianPackages.cmake): a Release build for
# /usr with Debian's hardening flags, packed by CPack, checked by lintian.
# Inside /usr the system's linker finds the library, so no run paths.
DEB_BUILD ?= build-deb
deb: deps
	CPPFLAGS="$$(dpkg-buildflags --get CPPFLAGS)" CFLAGS="$$(dpkg-buildflags --get CFLAGS)" \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_SKIP_INSTALL_RPATH=ON -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_TOOLS=ON \
	  -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	mkdir -p dist && cp $(DEB_BUILD)/*.deb dist/
	lintian --fail-on error $(DEB_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(CLANG_BUILD) $(WHEEL_BUILD) $(DEB_BUILD)
