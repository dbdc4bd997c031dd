// The instruction set extensions this process may use, for code that picks a kernel at run time.
#pragma once

namespace korvane::cpu {

// Each answers whether the processor has the extension and the system keeps its registers, as the
// C library found out once when the process started; nothing is asked of the processor again. The
// compiler's own test (__builtin_cpu_supports) links a routine that runs at every start-up, used
// or not, and asks the processor a dozen more questions: on a virtual machine each one is a trip
// to the hypervisor, some microseconds, which every short command and hook would pay.
bool has_popcnt();
bool has_sse42();
bool has_avx2();
bool has_avx512f();
bool has_avx512bw();
bool has_avx512vpopcntdq();

}  // namespace korvane::cpu
