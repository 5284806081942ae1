#!/usr/bin/env bash
# cmake_package_test.sh SOURCE_DIR: the installed CMake package used as a user uses it. The example
# project (examples/cmake) is configured with the package's MinGW-w64 toolchain file, built and its
# packed program run under wine; an input changed makes it again and nothing changed makes
# nothing; the Windows packer under wine writes what the Linux one writes; and each mistake in a
# talven_add_onefile call fails with its own line.
set -euo pipefail
: "${BUILD_DIR:?}"
source_dir=$1
source "$source_dir/scripts/common.sh"
mkdir -p "$BUILD_DIR/test-scratch"
work=$(mktemp -d "$BUILD_DIR/test-scratch/cmake-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "cmake package test: $*" >&2; exit 1; }

cmake --install "$BUILD_DIR" --prefix "$work/prefix" >"$work/install.log" ||
  fail "cmake --install failed: $(tail -n 3 "$work/install.log")"
package=$work/prefix/lib/cmake/Talven
for file in TalvenConfig.cmake TalvenConfigVersion.cmake TalvenStage.cmake mingw-w64-x86_64.cmake; do
  [ -f "$package/$file" ] || fail "$file was not installed"
done

# configure SRC BIN [ARGS...]: the MinGW-w64 cross build against the installed package.
configure() {
  local src=$1 bin=$2; shift 2
  cmake -S "$src" -B "$bin" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$package/mingw-w64-x86_64.cmake" \
        -DCMAKE_PREFIX_PATH="$work/prefix" "$@"
}
# run_packed EXE [ARGS...]: runs a packed program under wine from a scratch folder; prints its
# output, then "exit N".
run_packed() {
  local exe=$1; shift
  rm -rf "$work/run"
  set +e
  run_windows "$work/run" "$(winepath -w "$exe")" "$@" | tr -d '\r'
  echo "exit ${PIPESTATUS[0]}"
  set -e
}

# The example, copied so that the test can change its inputs.
cp -r "$source_dir/examples/cmake" "$work/src"
configure "$work/src" "$work/bin" >"$work/configure.log" 2>&1 ||
  fail "the example does not configure: $(tail -n 5 "$work/configure.log")"
cmake --build "$work/bin" >"$work/build.log" 2>&1 ||
  fail "the example does not build: $(tail -n 5 "$work/build.log")"
exe=$work/bin/packed/notes.exe
[ -f "$exe" ] || fail "no $exe"

# What was staged: the program, the DLL it links, the MinGW runtime DLLs they import (found beside
# the compiler) and the data folder; nothing else.
listed=$("$BUILD_DIR/bin/talven-pack" --list "$exe" | awk '$1 ~ /^[0-9]+$/ {print $2}' | sort | tr '\n' ' ')
expected="data\\notes.txt libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll notes.exe tally.dll "
[ "$listed" = "$expected" ] || fail "packed '$listed', expected '$expected'"

out=$(run_packed "$exe")
[ "$out" = $'6  pack the program with its libraries\n4  one file to ship\nexit 10' ] ||
  fail "the packed example printed: $out"
out=$(run_packed "$exe" "three more words" x)
[ "$out" = $'4 words\nexit 4' ] || fail "with arguments, the packed example printed: $out"

# Nothing changed: nothing is made. A data file changed, or the library the target uses: packed
# again.
cmake --build "$work/bin" >"$work/build.log" 2>&1 || fail "the second build failed"
if grep -q "Packing notes_onefile\|Linking" "$work/build.log"; then
  fail "a build with nothing changed did work: $(cat "$work/build.log")"
fi
echo "a third line here" >>"$work/src/data/notes.txt"
cmake --build "$work/bin" >"$work/build.log" 2>&1 || fail "the rebuild failed"
grep -q "Packing notes_onefile" "$work/build.log" || fail "a changed data file was not packed again"
out=$(run_packed "$exe")
[ "$(tail -n 2 <<<"$out")" = $'4  a third line here\nexit 14' ] || fail "after the change: $out"
sed -i 's/bool blank = c == . . || c == .\\t.;/bool blank = c == '"' '"';/' "$work/src/tally/tally.cpp"
grep -q "bool blank = c == ' ';" "$work/src/tally/tally.cpp" || fail "the test could not edit tally.cpp"
cmake --build "$work/bin" >"$work/build.log" 2>&1 || fail "the rebuild failed"
grep -q "Packing notes_onefile" "$work/build.log" || fail "a rebuilt tally.dll was not packed again"

# The Windows package (talven-pack.exe, as in the Windows archive) run under wine writes the bytes
# that the Linux talven-pack writes from the same staged folder.
win=$work/windows-prefix
cp -r "$BUILD_DIR/dist/talven-pack-windows" "$win"
cp -r "$work/prefix/lib/cmake" "$win/lib/"
cmake -S "$work/src" -B "$work/bin-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$package/mingw-w64-x86_64.cmake" \
      -DCMAKE_PREFIX_PATH="$win" -DTALVEN_PACK_EMULATOR=wine >"$work/configure.log" 2>&1 ||
  fail "the example does not configure with the Windows package: $(tail -n 5 "$work/configure.log")"
grep -q "talven-pack.exe" "$work/bin-win/build.ninja" || fail "the Windows package's packer was not used"
cmake --build "$work/bin-win" >"$work/build.log" 2>&1 ||
  fail "the example does not build with talven-pack.exe: $(tail -n 5 "$work/build.log")"
"$BUILD_DIR/bin/talven-pack" "$work/bin-win/talven/notes_onefile/app" -o "$work/linux.exe" \
  --entry notes.exe --version-info ProductName=Notes --version-info FileVersion=1.0.0
cmp -s "$work/linux.exe" "$work/bin-win/packed/notes.exe" ||
  fail "talven-pack.exe under wine and talven-pack wrote different executables"

# Mistakes: each case's call, configured (and built, for what only the build can see) in a small
# project of its own, must fail with its line.
mkdir -p "$work/mistakes"
cat >"$work/mistakes/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(mistakes CXX)
find_package(Talven ${WANT} REQUIRED)
add_library(entry SHARED entry.cpp)
add_library(plain SHARED plain.cpp)
add_library(archive STATIC plain.cpp)
cmake_language(EVAL CODE "talven_add_onefile(${CALL})")
EOF
echo 'extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) { return 0; }' \
  >"$work/mistakes/entry.cpp"
echo 'int plain() { return 1; }' >"$work/mistakes/plain.cpp"
mkdir -p "$work/mistakes/data"
cases=(
  # WANT | CALL | where it fails | the line
  "0.9|ok TARGET entry DIRECTORY data|-|-"
  "0.9|bad TARGET nothing|configure|talven_add_onefile(bad): 'nothing' is not a target"
  "0.9|bad TARGET archive|configure|talven_add_onefile(bad): 'archive' is a STATIC_LIBRARY, neither a DLL (SHARED library) nor a program"
  "0.9|bad|configure|talven_add_onefile(bad): TARGET is required"
  "0.9|bad TARGET entry CONSOLE GUI|configure|talven_add_onefile(bad): CONSOLE and GUI exclude each other"
  "0.9|bad TARGET entry FILES missing.txt|configure|talven_add_onefile(bad): FILES '$work/mistakes/missing.txt' does not exist"
  "0.9|bad TARGET entry FILES data|configure|talven_add_onefile(bad): FILES '$work/mistakes/data' is a folder; give it as DIRECTORY"
  "0.9|bad TARGET entry DIRECTORY nowhere|configure|talven_add_onefile(bad): DIRECTORY '$work/mistakes/nowhere' is not a folder"
  "0.9|bad TARGET entry ICON none.ico|configure|talven_add_onefile(bad): ICON '$work/mistakes/none.ico' does not exist"
  "0.9|bad TARGET entry LEVEL high|configure|talven_add_onefile(bad): LEVEL 'high' is not a number"
  "0.9|bad TARGET entry VERSION_INFO Nothing|configure|talven_add_onefile(bad): VERSION_INFO 'Nothing' is not KEY=VALUE"
  "0.9|bad TARGET entry CONSOL|configure|talven_add_onefile(bad): unknown argument 'CONSOL'"
  "1.0|ok TARGET entry|configure|The following configuration files were considered but not accepted"
  "0.9|bad TARGET plain|build|talven-pack: "
  "0.9|bad TARGET entry LEVEL 99|build|talven-pack: "
)
for case in "${cases[@]}"; do
  IFS='|' read -r want call stage line <<<"$case"
  rm -rf "$work/mistakes-bin"
  status=0
  configure "$work/mistakes" "$work/mistakes-bin" "-DWANT=$want" "-DCALL=$call" >"$work/case.log" 2>&1 ||
    status=$?
  if [ "$stage" != configure ] && [ $status = 0 ]; then
    cmake --build "$work/mistakes-bin" >"$work/case.log" 2>&1 || status=$?
  fi
  if [ "$stage" = - ]; then
    [ $status = 0 ] || fail "'$call' failed: $(tail -n 5 "$work/case.log")"
    continue
  fi
  [ $status != 0 ] || fail "'$call' (want $want) did not fail at the $stage"
  grep -qF -- "$line" "$work/case.log" || fail "'$call' failed without '$line': $(cat "$work/case.log")"
done
# A package whose packer is missing (a partial copy) is not found, and says why.
mkdir -p "$work/no-packer"
cp -r "$work/prefix/lib" "$work/no-packer/"
rm -rf "$work/mistakes-bin"
if cmake -S "$work/mistakes" -B "$work/mistakes-bin" -G Ninja -DCMAKE_PREFIX_PATH="$work/no-packer" \
     -DCMAKE_TOOLCHAIN_FILE="$package/mingw-w64-x86_64.cmake" "-DWANT=0.9" "-DCALL=ok TARGET entry" \
     >"$work/case.log" 2>&1; then
  fail "a package without its packer was found"
fi
grep -qF "Talven: no packer at $work/no-packer/bin/talven-pack" "$work/case.log" ||
  fail "a package without its packer failed without naming it: $(cat "$work/case.log")"

# A prebuilt DLL (an imported target, as a vendor's library comes) is staged through
# $<TARGET_RUNTIME_DLLS>, and a new copy of it is packed again though nothing relinks.
mkdir -p "$work/vendor"
cp "$work/bin/tally.dll" "$work/bin/libtally.dll.a" "$work/vendor/"
cat >"$work/vendor/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(vendor CXX)
find_package(Talven 0.9 REQUIRED)
add_library(tally SHARED IMPORTED)
set_target_properties(tally PROPERTIES IMPORTED_LOCATION ${CMAKE_SOURCE_DIR}/tally.dll
                      IMPORTED_IMPLIB ${CMAKE_SOURCE_DIR}/libtally.dll.a
                      INTERFACE_INCLUDE_DIRECTORIES ${SOURCE}/tally)
add_executable(notes ${SOURCE}/notes.cpp)
target_link_libraries(notes PRIVATE tally)
talven_add_onefile(notes_onefile TARGET notes LEVEL 1)
EOF
configure "$work/vendor" "$work/vendor-bin" "-DSOURCE=$work/src" >"$work/configure.log" 2>&1 ||
  fail "the vendor project does not configure: $(tail -n 5 "$work/configure.log")"
cmake --build "$work/vendor-bin" >"$work/build.log" 2>&1 ||
  fail "the vendor project does not build: $(tail -n 5 "$work/build.log")"
size_of_tally() {
  "$BUILD_DIR/bin/talven-pack" --list "$work/vendor-bin/notes_onefile.exe" |
    awk '$2 == "tally.dll" {print $1}'
}
[ "$(size_of_tally)" = "$(stat -c %s "$work/vendor/tally.dll")" ] || fail "the imported DLL was not staged"
printf 'a newer build' >>"$work/vendor/tally.dll"
cmake --build "$work/vendor-bin" >"$work/build.log" 2>&1 || fail "the vendor rebuild failed"
[ "$(size_of_tally)" = "$(stat -c %s "$work/vendor/tally.dll")" ] ||
  fail "a new copy of the imported DLL was not packed again: $(cat "$work/build.log")"

echo "cmake package test passed"
