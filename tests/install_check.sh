#!/bin/sh
# Installs Kor into a fresh temporary prefix and builds hosts against the
# installed files only: the C host with pkg-config (shared and --static), the
# C++ hosts (one on the C API, one on kor.hpp) with a small CMake project
# through find_package(Kor), and the kor.hpp host again with the sanitizers.
# Runs them and the installed kor and korc, and checks that the shared library
# exports the public interface alone. Installs nothing outside its temporary folder, which
# it removes on the way out.
# Usage: tests/install_check.sh [CMake options of the build to install]
# With -DKOR_DYNAMIC_MODULES=ON it also builds a native module against the kit
# and loads it into the installed kor and into a host linked with libkor.a.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kor-install-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
prefix=$tmp/prefix

step() { echo "install check: $*"; }
# The real path of the libkor.so that the program's loader picks.
libkor_of() { realpath "$(ldd "$1" | awk '/libkor\.so/ {print $3}')" 2>/dev/null || true; }
fail() { echo "install check: FAILED: $*" >&2; exit 1; }

step "build and install into $prefix"
cmake -S "$src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DKOR_WERROR=ON -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$tmp/configure.log" ||
  { cat "$tmp/configure.log"; fail "configure"; }
cmake --build "$tmp/build" -j2 >"$tmp/build.log" || { cat "$tmp/build.log"; fail "build"; }
cmake --install "$tmp/build" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }

so=$(find "$prefix" -name libkor.so -print | head -n 1)
[ -n "$so" ] || fail "libkor.so not installed"
libdir=$(realpath "$(dirname "$so")")
for f in bin/kor bin/korc include/kor.h include/korauxlib.h include/korlib.h include/kor.hpp \
  share/man/man1/kor.1 share/man/man1/korc.1 share/doc/kor/README.md; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for f in libkor.a libkor.so.5.2 libkor.so.5.2.3 pkgconfig/kor.pc cmake/Kor/KorConfig.cmake \
  cmake/Kor/KorConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "$libdir/$f not installed"
done

step "exported symbols"
nm -D --defined-only "$libdir/libkor.so" | awk '{print $NF}' >"$tmp/symbols"
grep -q '^kor_pcallk$' "$tmp/symbols" || fail "kor_pcallk not exported"
grep -q '^korL_traceback$' "$tmp/symbols" || fail "korL_traceback not exported"
grep -q '^koropen_base$' "$tmp/symbols" || fail "koropen_base not exported"
if grep -Ev '^(kor_|korL_|koropen_)' "$tmp/symbols"; then fail "internal symbols exported"; fi

# The examples are copied out, so nothing of the source tree is in reach.
mkdir "$tmp/host"
cp examples/embed.c examples/embed.cpp examples/embed_hpp.cpp "$tmp/host/"
export PKG_CONFIG_PATH="$libdir/pkgconfig"

step "C host through pkg-config (shared)"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$tmp/host/embed_shared" "$tmp/host/embed.c" \
  $(pkg-config --cflags --libs kor) -Wl,-rpath,"$libdir"
"$tmp/host/embed_shared" >"$tmp/out" || { cat "$tmp/out"; fail "shared C host"; }
grep -q '^embed: ok$' "$tmp/out" || fail "shared C host output"
[ "$(libkor_of "$tmp/host/embed_shared")" = "$libdir/libkor.so.5.2.3" ] ||
  fail "C host not on the installed libkor.so"

step "C host through pkg-config --static"
# Only the archive is offered, so the link cannot fall back on the shared library.
mkdir "$tmp/static"
cp "$libdir/libkor.a" "$tmp/static/"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$tmp/host/embed_static" "$tmp/host/embed.c" \
  $(pkg-config --cflags kor) -L"$tmp/static" \
  $(pkg-config --static --libs kor | sed "s|-L$libdir||")
if ldd "$tmp/host/embed_static" | grep -q libkor; then fail "static C host uses libkor.so"; fi
"$tmp/host/embed_static" >"$tmp/out" || { cat "$tmp/out"; fail "static C host"; }
grep -q '^embed: ok$' "$tmp/out" || fail "static C host output"

step "C++ host through find_package(Kor)"
cat >"$tmp/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(KorHost LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Kor 5.2 REQUIRED)
add_executable(embed_cxx embed.cpp)
target_link_libraries(embed_cxx PRIVATE Kor::kor)
# The host on kor.hpp, which needs C++20.
add_executable(embed_hpp embed_hpp.cpp)
target_compile_features(embed_hpp PRIVATE cxx_std_20)
# Hosts build with stricter warnings than the core: the header must stay clean.
target_compile_options(embed_hpp PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)
target_link_libraries(embed_hpp PRIVATE Kor::kor)
CMAKE
cmake -S "$tmp/host" -B "$tmp/host/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/host.log" || { cat "$tmp/host.log"; fail "configure C++ host"; }
cmake --build "$tmp/host/build" >"$tmp/host.log" || { cat "$tmp/host.log"; fail "build C++ host"; }
"$tmp/host/build/embed_cxx" >"$tmp/out" || { cat "$tmp/out"; fail "C++ host"; }
grep -q '^embed: ok$' "$tmp/out" || fail "C++ host output"

step "C++ host on kor.hpp through find_package(Kor)"
"$tmp/host/build/embed_hpp" >"$tmp/out" || { cat "$tmp/out"; fail "kor.hpp host"; }
grep -q '^embed: ok$' "$tmp/out" || fail "kor.hpp host output"
# The same host with the sanitizers, straight from the installed headers.
# shellcheck disable=SC2046
if "$cxx" -std=c++20 -fsanitize=address,undefined -o "$tmp/host/embed_hpp_asan" \
  "$tmp/host/embed_hpp.cpp" $(pkg-config --cflags --libs kor) -Wl,-rpath,"$libdir" 2>"$tmp/asan.log"; then
  ASAN_OPTIONS=detect_leaks=1 "$tmp/host/embed_hpp_asan" >"$tmp/out" ||
    { cat "$tmp/out"; fail "kor.hpp host under the sanitizers"; }
  grep -q '^embed: ok$' "$tmp/out" || fail "kor.hpp host output under the sanitizers"
else
  cat "$tmp/asan.log"
  fail "build kor.hpp host with the sanitizers"
fi

step "installed kor and korc"
echo 'local s = ... ; print("sum", s + 1)' >"$tmp/script.kor"
"$prefix/bin/korc" -o "$tmp/script.out" "$tmp/script.kor"
[ "$("$prefix/bin/kor" "$tmp/script.out" 41)" = "$(printf 'sum\t42')" ] || fail "kor running korc's chunk"
"$prefix/bin/kor" -v | grep -q '^Kor 5\.2\.3' || fail "kor -v"
[ "$(libkor_of "$prefix/bin/kor")" = "$libdir/libkor.so.5.2.3" ] || fail "kor not on the installed libkor.so"

case " $* " in
  *" -DKOR_DYNAMIC_MODULES=ON "*)
    step "native module built against the kit"
    # It links no Kor library: its calls bind to the program that loads it.
    cp tests/modules/kortest.c "$tmp/host/"
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Werror -fPIC -fvisibility=hidden -shared \
      -o "$tmp/host/kortest.so" "$tmp/host/kortest.c" $(pkg-config --cflags kor)
    load="package.cpath = '$tmp/host/?.so' print(require('kortest').add(40, 2))"
    [ "$("$prefix/bin/kor" -e "$load")" = 42 ] || fail "installed kor loading the module"
    # A host on libkor.a offers the API to modules by exporting its symbols.
    cat >"$tmp/host/run.c" <<'HOST'
#include <stdio.h>
#include <korauxlib.h>
#include <korlib.h>
int main(int argc, char **argv) {
  kor_State *L = korL_newstate();
  int status;
  korL_openlibs(L);
  status = argc > 1 ? korL_dostring(L, argv[1]) : 0;
  if (status != KOR_OK) fprintf(stderr, "%s\n", kor_tostring(L, -1));
  kor_close(L);
  return status;
}
HOST
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Werror -rdynamic -o "$tmp/host/run_static" "$tmp/host/run.c" \
      $(pkg-config --cflags kor) -L"$tmp/static" \
      $(pkg-config --static --libs kor | sed "s|-L$libdir||")
    [ "$("$tmp/host/run_static" "$load")" = 42 ] || fail "static host loading the module"
    ;;
esac

echo "install check: passed"
