// The console programs end with a message, never an abort, when memory runs
// out in their own code or in a call that lets std::bad_alloc through.
#ifndef DROVAN_TOOLS_COMMON_OUT_OF_MEMORY_H
#define DROVAN_TOOLS_COMMON_OUT_OF_MEMORY_H

#include <iostream>
#include <new>

// ensures: what run() returns; status 1 after ">> ERROR: out of memory" on
//          standard error when it throws std::bad_alloc.
template <typename Run>
int endingOnOutOfMemory(Run&& run) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        std::cerr << ">> ERROR: out of memory" << std::endl;
        return 1;
    }
}

#endif
