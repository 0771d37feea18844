#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while, each from its seed corpus and with its
# dictionary, AddressSanitizer on and undefined behaviour stopping the run. Not part of CI (which
# runs each target for 15 s); run it before a release and after changing a parser.
#
#   fuzz/run-all.sh BUILD_DIR [SECONDS]      SECONDS per target, default 60
#   JOBS=3     targets run side by side (default 3)
#   EMPTY=1    start from an empty corpus instead of the seeds (to compare what the seeds bring)
#   OUT=dir    where corpora, logs and crash inputs go (default BUILD_DIR/fuzz-run)
#
# BUILD_DIR is a build made with clang and -DTAVRIN_FUZZ=ON -DTAVRIN_GTK=OFF (see scripts/test.sh).
# Prints one line per target and ends with status 1 when any target found a crash, a leak, a
# timeout or undefined behaviour; its input is kept as OUT/<target>/crash-* (replay it with
# BUILD_DIR/fuzz/<target>_fuzz OUT/<target>/crash-…).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run-all.sh BUILD_DIR [SECONDS]}
build=$(cd "$build" && pwd)
seconds=${2:-60}
out=${OUT:-$build/fuzz-run}
jobs=${JOBS:-3}
declare -A dict=([asset_serve]=url [url]=url [url_pattern]=url_pattern [bridge]=json [command_args]=json
                 [manifest]=json [window_state]=json [minisign]=minisign)

targets=()
for source in "$here"/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  [ -x "$build/fuzz/${name}_fuzz" ] || { echo "missing $build/fuzz/${name}_fuzz: build the 'fuzzers' target" >&2; exit 2; }
  targets+=("$name")
done

run_one() {
  local name=$1 work=$out/$1 args=()
  rm -rf "$work" && mkdir -p "$work/corpus"
  [ -n "${EMPTY:-}" ] || args+=("$here/corpus/$name")
  [ -n "${dict[$name]:-}" ] && args+=(-dict="$here/dict/${dict[$name]}.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "${args[@]}" >"$work/log" 2>&1
  echo $? >"$work/status"
}
export -f run_one
export out here seconds EMPTY build
for name in "${targets[@]}"; do echo "$name"; done |
  xargs -P "$jobs" -I{} bash -c "$(declare -p dict); run_one {}"

status=0
printf '%-16s %8s %10s %6s %7s %7s %8s %6s  %s\n' target seconds execs cov ft units largest lim result
for name in "${targets[@]}"; do
  work=$out/$name
  line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$work/log" | tail -n 1)
  # The length limit reached (libFuzzer raises it slowly from the largest seed).
  lim=$(grep -oE 'lim: [0-9]+' "$work/log" | tail -n 1 | cut -d' ' -f2)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -oE '[0-9]+$')
  cov=$(grep -oE 'cov: [0-9]+' <<<"$line" | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$line" | cut -d' ' -f2)
  # Units kept: the seeds that add coverage plus what the run found.
  units=$(grep -oE 'corp: [0-9]+' <<<"$line" | cut -d' ' -f2)
  largest=$(find "$work/corpus" $([ -n "${EMPTY:-}" ] || echo "$here/corpus/$name") -type f -printf '%s\n' | sort -n | tail -n 1)
  if [ "$(cat "$work/status")" = 0 ]; then result=ok; else
    result="FAILED: $(ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | head -n 1) (see $work/log)"
    status=1
  fi
  printf '%-16s %8s %10s %6s %7s %7s %8s %6s  %s\n' "$name" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}" \
    "${largest:-0}" "${lim:-?}" "$result"
done
exit $status
