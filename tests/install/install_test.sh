#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds two small programs
# against it through pkg-config (a directory host and a cluster host) and runs
# them, then compiles every installed header on its own.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(ls -d "$prefix"/lib*/ | head -n1)
test -L "$lib/libombrel-krb5.so" || { echo "missing dev symlink"; exit 1; }
# Read the whole header first: grep -q stopping early would fail the pipe.
headers=$(objdump -p "$lib/libombrel-krb5.so.0")
grep -q 'SONAME *libombrel-krb5.so.0' <<<"$headers" || { echo "wrong SONAME"; exit 1; }
test -x "$prefix/bin/ombrel" || { echo "missing ombrel binary"; exit 1; }
test -f "$lib/cmake/ombrel/ombrelConfig.cmake" || { echo "missing CMake package"; exit 1; }
export PKG_CONFIG_PATH="$lib/pkgconfig"
c++ -std=c++20 "$src/tests/install/consumer.cpp" -o "$prefix/consumer" $(pkg-config --cflags --libs ombrel) \
  -Wl,-rpath,"$lib"
"$prefix/consumer" "$prefix/db"
c++ -std=c++20 "$src/tests/install/cluster_consumer.cpp" -o "$prefix/cluster_consumer" \
  $(pkg-config --cflags --libs ombrel) -Wl,-rpath,"$lib"
"$prefix/cluster_consumer"
# Every installed header must compile on its own: nothing it includes may be
# left out of the installed tree.
include="$prefix/include/ombrel"
cflags=$(pkg-config --cflags ombrel)
export cflags include
find "$include" -name '*.h' | sort | xargs -P 4 -I{} bash -c '
  header={}; name=${header#"$include"/}
  printf "#include \"%s\"\n" "$name" | c++ -std=c++20 -fsyntax-only $cflags -x c++ - ||
    { echo "installed header $name does not compile on its own"; exit 255; }'
