// Bounds on how soon something must happen, for tests that tell a prompt
// reaction from one that came only when the work was done. The sanitizer
// builds run several times slower, and slower still while other builds
// share the machine, so the bounds there are wider by the same factor.
#ifndef DROVAN_TEST_LATENCY_BOUNDS_H
#define DROVAN_TEST_LATENCY_BOUNDS_H

namespace testdata {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kLatencyAllowance = 4.0;
#else
constexpr double kLatencyAllowance = 1.0;
#endif

// ensures: seconds, widened by the build's allowance.
constexpr double promptWithin(double seconds) { return seconds * kLatencyAllowance; }

}  // namespace testdata

#endif
