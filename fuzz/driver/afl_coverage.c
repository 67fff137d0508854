/* Edge coverage for afl-fuzz from GCC's -fsanitize-coverage=trace-pc: GCC calls this hook at
 * the start of every basic block; it counts the edge from the previous block in AFL++'s
 * shared map (set up by AFL++'s runtime, afl-compiler-rt). Used instead of afl-gcc-fast,
 * whose plugin refuses Debian 12's g++ (its build-time version check fails). */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t here = (uintptr_t)__builtin_return_address(0);
  here = (here >> 4) ^ (here << 8);
  __afl_area_ptr[(here ^ previous) & 0xffff]++;
  previous = here >> 1;
}
