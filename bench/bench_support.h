// What every benchmark program reports besides its times.
#ifndef DROVAN_BENCH_SUPPORT_H
#define DROVAN_BENCH_SUPPORT_H

#include <sys/resource.h>

// Peak resident memory of this process so far, in kilobytes.
inline long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

#endif
