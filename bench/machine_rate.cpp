/*
 * Measures how many double multiply-adds per second a vector unit reaches, by timing assembly
 * loops whose arithmetic is known exactly. measureMulAddRate times one step to choose a task
 * count, then has timedRate run that many steps per trial and keeps the best rate. timedRate
 * divides the known amount of arithmetic by thread processor time for one thread, or by wall time
 * when the steps are shared out through Parallelism. Nothing on this path checks the CPU, so
 * vectorUnitSupported has to be asked first. keepCoresBusy does no measuring; it spins so that a
 * later measurement finds the cores awake.
 */
#include "machine_rate.h"

#include "numeric/cpu_target.h"
#include "numeric/parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace drovan {
namespace bench {

namespace {

// Ten independent accumulator chains: enough for an add latency of up to
// 4 cycles at two vector adds per cycle. The loop is written in assembly so
// that exactly one multiply and one separate add run per chain and
// iteration, whatever the compiler would make of it.
constexpr int kChains = 10;
// Iterations of one timing step.
constexpr std::int64_t kStepIterations = 1 << 16;
// Small values that neither overflow nor reach the subnormal range.
const double kFactors[2] = {1e-9, 0.5};

// Needs iterations >= 1: the count is decremented before it is tested, so 0 would wrap around and
// loop practically without end.
__attribute__((target("avx512f"))) void runAvx512(std::int64_t iterations) {
    // volatile keeps the loop although nothing reads its sums. Clearing an xmm register with a VEX
    // instruction also zeroes the rest of its zmm register, so each sum starts at 0 in all eight
    // lanes. Each step adds 1e-9 * 0.5 = 5e-10, which reaches only about 3.3e-5 after 65536
    // iterations. vzeroupper avoids slow transitions in SSE code that runs afterwards.
    asm volatile(
        "vxorpd %%xmm0, %%xmm0, %%xmm0\n\t"
        "vxorpd %%xmm1, %%xmm1, %%xmm1\n\t"
        "vxorpd %%xmm2, %%xmm2, %%xmm2\n\t"
        "vxorpd %%xmm3, %%xmm3, %%xmm3\n\t"
        "vxorpd %%xmm4, %%xmm4, %%xmm4\n\t"
        "vxorpd %%xmm5, %%xmm5, %%xmm5\n\t"
        "vxorpd %%xmm6, %%xmm6, %%xmm6\n\t"
        "vxorpd %%xmm7, %%xmm7, %%xmm7\n\t"
        "vxorpd %%xmm8, %%xmm8, %%xmm8\n\t"
        "vxorpd %%xmm9, %%xmm9, %%xmm9\n\t"
        "vbroadcastsd %[x], %%zmm14\n\t"
        "vbroadcastsd %[y], %%zmm15\n\t"
        "1:\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm16\n\t"
        "vaddpd %%zmm16, %%zmm0, %%zmm0\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm17\n\t"
        "vaddpd %%zmm17, %%zmm1, %%zmm1\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm18\n\t"
        "vaddpd %%zmm18, %%zmm2, %%zmm2\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm19\n\t"
        "vaddpd %%zmm19, %%zmm3, %%zmm3\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm20\n\t"
        "vaddpd %%zmm20, %%zmm4, %%zmm4\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm21\n\t"
        "vaddpd %%zmm21, %%zmm5, %%zmm5\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm22\n\t"
        "vaddpd %%zmm22, %%zmm6, %%zmm6\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm23\n\t"
        "vaddpd %%zmm23, %%zmm7, %%zmm7\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm24\n\t"
        "vaddpd %%zmm24, %%zmm8, %%zmm8\n\t"
        "vmulpd %%zmm14, %%zmm15, %%zmm25\n\t"
        "vaddpd %%zmm25, %%zmm9, %%zmm9\n\t"
        "dec %[n]\n\t"
        "jnz 1b\n\t"
        "vzeroupper\n\t"
        : [n] "+r"(iterations)
        : [x] "m"(kFactors[0]), [y] "m"(kFactors[1])
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "cc");
}

// The same loop on four lanes, with the same need for iterations >= 1.
__attribute__((target("avx2"))) void runAvx2(std::int64_t iterations) {
    // AVX2 has only 16 vector registers: ten hold sums and two the factors, so the products rotate
    // through the remaining four, ymm10 to ymm13. Each product is added before its register is
    // written again, and register renaming keeps the reuse from linking the chains.
    asm volatile(
        "vxorpd %%xmm0, %%xmm0, %%xmm0\n\t"
        "vxorpd %%xmm1, %%xmm1, %%xmm1\n\t"
        "vxorpd %%xmm2, %%xmm2, %%xmm2\n\t"
        "vxorpd %%xmm3, %%xmm3, %%xmm3\n\t"
        "vxorpd %%xmm4, %%xmm4, %%xmm4\n\t"
        "vxorpd %%xmm5, %%xmm5, %%xmm5\n\t"
        "vxorpd %%xmm6, %%xmm6, %%xmm6\n\t"
        "vxorpd %%xmm7, %%xmm7, %%xmm7\n\t"
        "vxorpd %%xmm8, %%xmm8, %%xmm8\n\t"
        "vxorpd %%xmm9, %%xmm9, %%xmm9\n\t"
        "vbroadcastsd %[x], %%ymm14\n\t"
        "vbroadcastsd %[y], %%ymm15\n\t"
        "1:\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm10\n\t"
        "vaddpd %%ymm10, %%ymm0, %%ymm0\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm11\n\t"
        "vaddpd %%ymm11, %%ymm1, %%ymm1\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm12\n\t"
        "vaddpd %%ymm12, %%ymm2, %%ymm2\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm13\n\t"
        "vaddpd %%ymm13, %%ymm3, %%ymm3\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm10\n\t"
        "vaddpd %%ymm10, %%ymm4, %%ymm4\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm11\n\t"
        "vaddpd %%ymm11, %%ymm5, %%ymm5\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm12\n\t"
        "vaddpd %%ymm12, %%ymm6, %%ymm6\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm13\n\t"
        "vaddpd %%ymm13, %%ymm7, %%ymm7\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm10\n\t"
        "vaddpd %%ymm10, %%ymm8, %%ymm8\n\t"
        "vmulpd %%ymm14, %%ymm15, %%ymm11\n\t"
        "vaddpd %%ymm11, %%ymm9, %%ymm9\n\t"
        "dec %[n]\n\t"
        "jnz 1b\n\t"
        "vzeroupper\n\t"
        : [n] "+r"(iterations)
        : [x] "m"(kFactors[0]), [y] "m"(kFactors[1])
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

// Doubles per register: 512 / 64 = 8 or 256 / 64 = 4.
int lanesOf(VectorUnit unit) { return unit == VectorUnit::kAvx512 ? 8 : 4; }

void runSteps(VectorUnit unit, std::int64_t iterations) {
    if (unit == VectorUnit::kAvx512) {
        runAvx512(iterations);
    } else {
        runAvx2(iterations);
    }
}

// One timed run: `threads` threads together run `tasks` steps.
double timedRate(VectorUnit unit, int threads, int tasks) {
    // One AVX-512 step counts 65536 * 10 * 8 = 5242880 multiply-adds, an AVX2 step half of that.
    // The product is formed in double from its first factor on, so large task counts do not
    // overflow an int.
    const double mulAdds = static_cast<double>(tasks) * kStepIterations * kChains * lanesOf(unit);
    if (threads == 1) {
        const double begin = threadCpuSeconds();
        for (int t = 0; t < tasks; ++t) {
            runSteps(unit, kStepIterations);
        }
        return mulAdds / (threadCpuSeconds() - begin);
    }
    // Built before the clock starts, so that setting it up is not timed.
    const Parallelism parallelism(threads);
    const auto begin = std::chrono::steady_clock::now();
    // The task index is ignored because all steps are identical; whichever thread is free can take
    // the next one.
    parallelism.forEach(tasks, [unit](int) { runSteps(unit, kStepIterations); });
    return mulAdds / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

// Only differences between two calls on the same thread are meaningful, as each thread has its own
// clock.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::string vectorUnitName(VectorUnit unit) { return unit == VectorUnit::kAvx512 ? "AVX-512" : "AVX2"; }

bool vectorUnitSupported(VectorUnit unit) {
    return drovan::targetSupported(unit == VectorUnit::kAvx512 ? drovan::VectorTarget::kAvx512
                                                               : drovan::VectorTarget::kAvx2);
}

double measureMulAddRate(VectorUnit unit, int threads, int trials, double seconds) {
    // Calibrate on one thread: how many steps fill the wanted time.
    const double begin = threadCpuSeconds();
    runSteps(unit, kStepIterations);
    // The floor of 1e-7 s keeps the division below finite if the clock shows no progress. With a
    // step of 0.1 ms, 0.1 s wanted and 4 threads, it gives 1000 * 4 = 4000 tasks, well above the
    // minimum of 32.
    const double stepSeconds = std::max(1e-7, threadCpuSeconds() - begin);
    // Several steps per thread, so that a thread that starts late only
    // shortens its share instead of leaving the others waiting.
    const int tasks = std::max(8 * threads, static_cast<int>(seconds / stepSeconds) * threads);
    // Other work on the machine can only lower a rate, so the maximum is the closest to the limit.
    // With no trials the result stays 0.
    double best = 0;
    for (int t = 0; t < trials; ++t) {
        best = std::max(best, timedRate(unit, threads, tasks));
    }
    return best;
}

void keepCoresBusy(int threads, double seconds) {
    // One common end for all threads, fixed before any starts: a thread that begins late spins for
    // less time, and a task begun after the end returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Parallelism(threads).forEach(threads, [end](int) {
        // Polling the clock instead of sleeping is what keeps the core loaded.
        while (std::chrono::steady_clock::now() < end) {
        }
    });
}

}  // namespace bench
}  // namespace drovan
