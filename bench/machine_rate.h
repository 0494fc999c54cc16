// The machine's double-precision multiply-add rate: what the convolution's
// arithmetic could reach at best on this machine, measured rather than taken
// from a data sheet (clock, turbo and the sharing of the cores decide it).
//
// One multiply-add is one double multiplied and the product added to an
// accumulator, as two separate instructions (the detector never fuses them).
#ifndef DROVAN_BENCH_MACHINE_RATE_H
#define DROVAN_BENCH_MACHINE_RATE_H

#include <string>

namespace drovan {
namespace bench {

enum class VectorUnit { kAvx512, kAvx2 };

// ensures: "AVX-512" or "AVX2".
std::string vectorUnitName(VectorUnit unit);

// ensures: whether this CPU (and the operating system) runs the unit's
//          instructions.
bool vectorUnitSupported(VectorUnit unit);

// ensures: the processor time the calling thread has used so far, in
//          seconds. On a machine shared with other work, rates on one core
//          are measured against it, so that time the thread spends waiting
//          for a core does not count.
double threadCpuSeconds();

// requires: vectorUnitSupported(unit); threads >= 1.
// ensures: the highest rate, in multiply-adds per second, that the unit
//          reached over `trials` timed runs of about `seconds` each: with
//          one thread on the calling thread, against its processor time;
//          with more on the calling thread and the worker pool together,
//          against the wall clock. Every thread runs enough independent
//          accumulator chains to keep both the multiply and the add
//          pipelines full.
double measureMulAddRate(VectorUnit unit, int threads, int trials = 5, double seconds = 0.1);

// requires: threads >= 1; seconds >= 0.
// ensures: `threads` threads (the calling one and the pool's) have kept
//          their cores busy for about `seconds`. Cores that were idle
//          run slower for some tens of milliseconds once work reaches them;
//          this brings them to the speed at which measureMulAddRate, whose
//          best trial follows others, measures them.
void keepCoresBusy(int threads, double seconds);

}  // namespace bench
}  // namespace drovan

#endif
