#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (also under AddressSanitizer
# and UndefinedBehaviorSanitizer), short fuzzing runs, and end-to-end tests of the real program
# under Xvfb (also with the program built with both sanitizers). Prints one closing line
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh all || exit 1
JOBS=$(nproc)
passed=0; failed=0; status=0

count() {  # reads a ctest log and adds its numbers to the totals
  local line total bad
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); status=1; return; fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
  [ "$bad" -eq 0 ] || status=1
}

step() { echo; echo "=== $*"; }

build() {  # build <dir> <target> <cmake args...>
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j "$JOBS" $target || { echo "build failed: $dir"; exit 1; }
}

step "Release build (warnings are errors) and unit tests"
build build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR=ON
(cd build/release && ctest -L unit -j "$JOBS" --output-on-failure) | tee build/release/unit.log | tail -n 3
count build/release/unit.log

step "Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build/asan unit_tests -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_GTK=OFF -DTAVRIN_SANITIZE=ON -DTAVRIN_WERROR=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -L unit -j "$JOBS" --output-on-failure) \
  | tee build/asan/unit.log | tail -n 3
count build/asan/unit.log

step "Fuzzing every parser of outside input briefly"
build build/fuzz fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_GTK=OFF -DTAVRIN_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd build/fuzz && ctest -L fuzz --output-on-failure) | tee build/fuzz/fuzz.log | tail -n 3
count build/fuzz/fuzz.log

step "End-to-end tests of the real program (loopback origin, test hooks)"
# The update host is the loopback web application; packages are signed with the test-only key.
build build/e2e "tavrin-desktop tavrin-desktop-next tavrin-bundle-swap" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_ORIGIN=https://127.0.0.1:47443 -DTAVRIN_TEST_HOOKS=ON \
  -DTAVRIN_UPDATE_ENDPOINT=https://127.0.0.1:47443/updater.json \
  -DTAVRIN_UPDATE_PUBKEY="$(base64 -w0 tests/fixtures/update-key/test.pub)"
(cd build/e2e && ctest -L e2e --output-on-failure) | tee build/e2e/e2e.log | tail -n 3
count build/e2e/e2e.log

step "End-to-end tests of the program built with AddressSanitizer and UndefinedBehaviorSanitizer"
# The same tests against the whole program, GTK shell included, built with both sanitizers: any
# report fails the test that caused it (tests/e2e/harness.py). Leaks of the libraries' own
# per-process caches are suppressed by name in tests/e2e/lsan.supp.
started=$SECONDS suppressions=$PWD/tests/e2e/lsan.supp
build build/e2e-asan "tavrin-desktop tavrin-desktop-next tavrin-bundle-swap" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON \
  -DTAVRIN_ORIGIN=https://127.0.0.1:47443 -DTAVRIN_TEST_HOOKS=ON -DTAVRIN_UPDATE_ENDPOINT=https://127.0.0.1:47443/updater.json \
  -DTAVRIN_UPDATE_PUBKEY="$(base64 -w0 tests/fixtures/update-key/test.pub)"
(cd build/e2e-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=0 ctest -L e2e --output-on-failure) \
  | tee build/e2e-asan/e2e.log | tail -n 3
count build/e2e-asan/e2e.log
echo "sanitized build and end-to-end tests: $((SECONDS - started)) s"

# Only the end of this output may be kept: what each failing test printed comes last, short.
if [ "$status" -ne 0 ]; then
  echo; echo "=== What the failing tests printed"
  for log in build/release/unit.log build/asan/unit.log build/fuzz/fuzz.log build/e2e/e2e.log build/e2e-asan/e2e.log; do
    [ -f "$log" ] || continue
    grep -E "^(FAIL: |FAILED |SUMMARY: |(Direct|Indirect) leak|    #[0-9] |\[  FAILED  \]|.*(: Failure$|ERROR: ))" "$log" \
      | grep -v "^\[  FAILED  \] .* tests\?, listed below" | cut -c1-300 | head -n 30 | sed "s|^|${log%/*}: |"
  done
fi
echo
echo "$passed passed, $failed failed"
exit $status
