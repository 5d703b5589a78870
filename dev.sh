#!/usr/bin/env bash
# Sets up everything on a fresh machine and then runs one job:
#   ./dev.sh demo    build, then run "planeseg demo": segment a generated room with both
#                    methods, write PLY, NPY and PNG into planeseg-demo/ and print the quality
#   ./dev.sh test    the lint check, then build and run the C++ kernel tests and the Python
#                    test suite, then both again against an AddressSanitizer + UBSan build
#                    (test-asan), then the Python suite on the newest Python (test-newest)
#   ./dev.sh lint    ruff over the Python files and clang-format --dry-run over the C++ files
#                    (against .clang-format); changes nothing, fails on any finding
#   ./dev.sh build   build and install into .venv only
#   ./dev.sh test-asan  the same tests against modules built with AddressSanitizer and
#                    UndefinedBehaviorSanitizer (build/asan); test-tsan: ThreadSanitizer
#   ./dev.sh bench   build, install the peers (Open3D) and readers, then run bench/run.py
#                    (extra arguments go to it, for example --quick)
# Installs the Debian packages it needs when missing (as root, or through sudo), creates
# .venv with Python 3.10 where the machine has it (else python3 >= 3.10) and builds the
# extension modules into it, incrementally in build/. test-newest does the same with the
# newest Python above 3.10 (pyenv's or on PATH) in .venv-3.N, or says that there is none.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

job="${1:-}"
shift || true
case "$job" in demo | test | lint | test-asan | test-tsan | test-newest | build | bench) ;; *)
  sed -n '2,/^[^#]/{/^#/p;}' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
esac

apt_packages=(g++ libeigen3-dev libnanoflann-dev libgtest-dev)
# The lint check formats with Debian's clang-format: another version may lay out the same file
# differently.
case "$job" in test | lint) apt_packages+=(clang-format) ;; esac

ensure_debian_packages() {
  local missing=()
  for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "== installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

find_python() {
  local candidates=(python3.10)
  if command -v pyenv >/dev/null 2>&1; then
    local root
    root="$(pyenv root)"
    for d in "$root"/versions/3.10*; do [ -x "$d/bin/python3.10" ] && candidates+=("$d/bin/python3.10"); done
  fi
  candidates+=(python3)
  for c in "${candidates[@]}"; do
    if "$c" -c 'import sys; sys.exit(sys.version_info < (3, 10))' >/dev/null 2>&1; then
      echo "$c"
      return
    fi
  done
  echo "no Python 3.10 or newer found" >&2
  exit 1
}

# The newest CPython above 3.10 on this machine (pyenv's release versions, then python3.N and
# python3 on PATH); prints nothing when there is none.
find_newest_python() {
  local candidates=() best="" best_minor=10 c minor
  if command -v pyenv >/dev/null 2>&1; then
    while IFS= read -r d; do
      [[ "$(basename "$d")" =~ ^3\.[0-9]+\.[0-9]+$ ]] && candidates+=("$d/bin/python3")
    done < <(ls -d "$(pyenv root)"/versions/3.* 2>/dev/null | sort -V)
  fi
  for c in python3.11 python3.12 python3.13 python3.14 python3.15 python3; do
    command -v "$c" >/dev/null 2>&1 && candidates+=("$(command -v "$c")")
  done
  for c in "${candidates[@]}"; do
    minor="$("$c" -c 'import sys, ensurepip; print(sys.version_info[1])' 2>/dev/null)" || continue
    if [ "$minor" -gt "$best_minor" ]; then
      best="$c"
      best_minor="$minor"
    fi
  done
  echo "$best"
}

# The virtual environment the steps below work in (test-newest switches it).
VENV=.venv

# pip with this machine's noise ("Location ... is ignored") filtered out; keeps pip's exit status.
pip_quiet() {
  local log status=0
  log="$(mktemp)"
  "$VENV/bin/python" -m pip --disable-pip-version-check "$@" >"$log" 2>&1 || status=$?
  grep -v "is ignored: it is neither a file nor a directory" "$log" || true
  rm -f "$log"
  return $status
}

ensure_venv() {
  local python="$1"
  local want
  want="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  if [ -x "$VENV/bin/python" ]; then
    local have
    have="$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
    [ "$have" = "$want" ] || rm -rf "$VENV"
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV with $("$python" --version) and installing the build and test tools"
    "$python" -m venv "$VENV"
    pip_quiet install -q --upgrade pip
  fi
  pip_quiet install -q -r requirements-dev.txt
}

# Reads pip's verbose build output into the log file and shows ninja's "[k/n]" steps: one line
# rewritten in place on a terminal, a line at each quarter otherwise.
show_build_steps() {
  local log="$1" line step total what quarter=0 tty=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\ *\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    step="${BASH_REMATCH[1]}"
    total="${BASH_REMATCH[2]}"
    what="${BASH_REMATCH[3]}"
    if [[ "$what" =~ Building\ CXX\ object\ (.*)/CMakeFiles/[^/]*/(.*)\.o$ ]]; then
      what="compiling ${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
    elif [[ "$what" =~ Linking\ CXX\ [a-z\ ]*\ ([^ ]*)$ ]]; then
      what="linking $(basename "${BASH_REMATCH[1]}" | cut -d. -f1)"
    fi
    if [ $tty -eq 1 ]; then
      printf '\r\033[K   [%s/%s] %s' "$step" "$total" "$what"
    elif [ $((step * 4 / total)) -gt $quarter ]; then
      quarter=$((step * 4 / total))
      echo "   [$step/$total] $what"
    fi
  done
  if [ $tty -eq 1 ]; then printf '\r\033[K'; fi
}

# Runs a build command showing ninja's steps; on failure prints its whole output.
with_build_steps() {
  local log status start=$SECONDS
  log="$(mktemp)"
  set +e
  "$@" 2>&1 | show_build_steps "$log"
  status="${PIPESTATUS[0]}"
  set -e
  if [ "$status" -ne 0 ]; then
    grep -v "is ignored: it is neither a file nor a directory" "$log" || true
    echo "== the build failed (exit status $status)"
  else
    echo "   done in $((SECONDS - start)) s"
  fi
  rm -f "$log"
  return "$status"
}

# Builds and installs the modules into $VENV, in build/cpXY; with "kernel" also the C++ kernel
# tests and benchmarks.
build() {
  local with_tests="${1:-kernel}" tag
  tag="$("$VENV/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
  echo "== building the extension modules into build/$tag (the first build takes a few minutes)"
  with_build_steps "$VENV/bin/python" -m pip --disable-pip-version-check install -v --no-build-isolation --no-deps . \
    --config-settings=build-dir="build/$tag" \
    --config-settings=cmake.define.PLANESEG_BUILD_TESTS="$([ "$with_tests" = kernel ] && echo ON || echo OFF)"
  BUILD_DIR="build/$tag"
}

# Builds the modules and kernel tests with sanitizer flags into build/<kind> (installed into
# build/<kind>/site, which goes first on PYTHONPATH), then runs both suites with the runtime
# preloaded into Python.
sanitizer_test() {
  local kind="$1" flags="$2" runtime="$3" extra="$4"
  local dir="build/$kind"
  echo "== building the extension modules with $kind"
  .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLANESEG_BUILD_MODULES=ON \
    -DPLANESEG_BUILD_TESTS=ON -DPLANESEG_EXTRA_FLAGS="$flags" -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" $extra >/dev/null
  with_build_steps .venv/bin/cmake --build "$dir"
  .venv/bin/cmake --install "$dir" --prefix "$dir/site" >/dev/null
  echo "== C++ kernel tests ($kind)"
  .venv/bin/ctest --test-dir "$dir" --output-on-failure
  echo "== Python tests ($kind)"
  # libstdc++ too: Python does not link it, and the runtime must find the real __cxa_throw.
  local preload
  preload="$(g++ -print-file-name="$runtime") $(g++ -print-file-name=libstdc++.so)"
  PYTHONPATH="$PWD/$dir/site" LD_PRELOAD="$preload" PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 \
    .venv/bin/python -m pytest -p no:cacheprovider "${@:5}"
}

run_asan() {
  # Python itself leaks by design at exit; UB stops the run at the first report.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    sanitizer_test asan "-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    libasan.so "" "$@"
}

# The Python suite on the newest Python of the machine, in its own .venv-3.N and build/cpXY
# (without the kernel tests, which do not depend on Python).
run_newest() {
  local python
  python="$(find_newest_python)"
  if [ -z "$python" ]; then
    echo "== no Python newer than 3.10 on this machine (pyenv or PATH): skipping the test run on the newest Python"
    return 0
  fi
  VENV=".venv-$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  ensure_venv "$python"
  build none
  echo "== Python tests ($("$VENV/bin/python" --version))"
  PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 "$VENV/bin/python" -m pytest -p no:cacheprovider "$@"
  VENV=.venv
}

# The format and lint check: it reports and fails, it never changes a file. To reformat the C++
# files: clang-format -i $(git ls-files '*.cpp' '*.hpp'); ruff check --fix fixes what it can.
run_lint() {
  echo "== lint: ruff"
  .venv/bin/ruff check --no-cache .
  echo "== lint: clang-format"
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
  echo "   no findings"
}

ensure_debian_packages
python310="$(find_python)"
ensure_venv "$python310"
case "$job" in
lint) ;;
test)
  run_lint
  build
  ;;
*) build ;;
esac

case "$job" in
demo) .venv/bin/planeseg demo "$@" ;;
lint) run_lint ;;
test)
  echo "== C++ kernel tests"
  .venv/bin/ctest --test-dir "$BUILD_DIR" --output-on-failure
  echo "== Python tests"
  # Third-party plugins (Open3D brings dash's) are not ours to run, nor their warnings.
  PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 .venv/bin/python -m pytest "$@"
  run_asan "$@"
  run_newest "$@"
  ;;
bench)
  apt_packages=(libusb-1.0-0 libgl1 libgomp1) # what Open3D's wheel loads
  ensure_debian_packages
  pip_quiet install -q -r requirements-bench.txt
  .venv/bin/python bench/run.py "$@"
  ;;
test-asan) run_asan "$@" ;;
test-newest) run_newest "$@" ;;
test-tsan)
  # libgomp is not instrumented and its barriers would read as races: the features loop runs
  # serially here (PLANESEG_OPENMP=OFF); the suppressions cover other uninstrumented libraries.
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
    sanitizer_test tsan "-fsanitize=thread" libtsan.so "-DPLANESEG_OPENMP=OFF" "$@"
  ;;
build) ;;
esac
