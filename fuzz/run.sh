#!/usr/bin/env bash
# fuzz/run.sh <build dir> <seconds> [target...]
# Runs each fuzz target of <build dir> (built with the "fuzz" preset) under afl-fuzz for
# <seconds>, one after the other, starting from fuzz/corpus/<target>. Findings go to
# <build dir>/findings/<target>. Exits 1 when any target crashed; the crashing inputs are
# listed (replay one with the ASan tree: build/asan/fuzz/fuzz_<target> <file>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_FORKSRV_INIT_TMOUT=20000
# afl-fuzz needs aborts for crashes and no symbolising in the children.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0

crashed=()
for target in "${targets[@]}"; do
  out="$build/findings/$target"
  scratch="$build/scratch/$target"
  rm -rf "$out" "$scratch"
  mkdir -p "$scratch" "$build/findings"
  echo "fuzz: $target for ${seconds}s"
  TMPDIR="$scratch" afl-fuzz -V "$seconds" -t 5000 -m none -i "$root/fuzz/corpus/$target" -o "$out" \
    -- "$build/fuzz/fuzz_$target" >"$out.log" 2>&1 || {
    tail -20 "$out.log" || true
    crashed+=("$target (afl-fuzz failed, see $out.log)")
    continue
  }
  grep -E "^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs) " "$out/default/fuzzer_stats" |
    tr -s ' ' | paste -sd' ' || true
  rm -rf "$scratch"
  shopt -s nullglob
  found=("$out"/default/crashes/id:*)
  shopt -u nullglob
  if ((${#found[@]})); then
    crashed+=("$target")
    printf '  crash: %s\n' "${found[@]}"
  fi
done

if ((${#crashed[@]})); then
  echo "fuzz: crashes in ${crashed[*]}"
  exit 1
fi
echo "fuzz: no crash in ${#targets[@]} targets, ${seconds}s each"
