// The mark of what the library exports: the library is built with hidden
// symbols, and only what carries DROVAN_API is seen from outside it.
#ifndef DROVAN_EXPORT_H
#define DROVAN_EXPORT_H

#if defined(DROVAN_BUILDING_LIBRARY)
#define DROVAN_API __attribute__((visibility("default")))
#else
#define DROVAN_API
#endif

#endif
