#!/bin/sh
# Builds Kor and runs every test (unit tests, header checks, script tests).
# Usage: tests/run_all.sh [release|asan|stress|verify|switch|modules|apicheck]   (default: release)
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq && $sudo apt-get install -y -qq $need
fi

case "$kind" in
  release) dir=build; opts="-DCMAKE_BUILD_TYPE=Release" ;;
  asan)    dir=build-asan; opts="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_SANITIZE=address,undefined" ;;
  stress)  dir=build-stress; opts="-DCMAKE_BUILD_TYPE=Release -DKOR_GC_STRESS=ON -DKOR_GC_VERIFY=ON" ;;
  verify)  dir=build-verify; opts="-DCMAKE_BUILD_TYPE=Release -DKOR_GC_VERIFY=ON -DKOR_ASSERT=ON" ;;
  # The switch build also stands for a machine without the optional libraries.
  switch)  dir=build-switch; opts="-DCMAKE_BUILD_TYPE=Release -DKOR_SWITCH_DISPATCH=ON -DKOR_LINE_EDITING=OFF -DKOR_MIMALLOC=OFF" ;;
  # Native modules loaded with dlopen and io.popen on pipes, both off by default.
  modules) dir=build-modules; opts="-DCMAKE_BUILD_TYPE=Release -DKOR_DYNAMIC_MODULES=ON -DKOR_PIPES=ON" ;;
  # The checks of the host's use of the API, in a build type that defines NDEBUG.
  apicheck) dir=build-apicheck; opts="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_API_CHECK=ON" ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" $opts -DKOR_WERROR=ON >/dev/null
cmake --build "$dir" -j2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ "$kind" = stress ]; then
  # A full collection at every check point is slow: run the script suite only.
  # (The fuzz corpora hold inputs that recurse deeply, where a full collection
  # at every call is quadratic; they replay in the four other builds.)
  ctest --test-dir "$dir" --output-on-failure -j2 -LE "^(unit|compiled|slow|korc|kor|fuzz)$" --timeout 600
else
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
fi
