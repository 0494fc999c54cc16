// Whether the tests of real data run on smaller fixtures: in the sanitizer
// builds (AddressSanitizer with UndefinedBehaviorSanitizer, or
// ThreadSanitizer), whose point is memory, undefined behaviour and races on
// the paths a test takes. A smaller photo, fewer frames or one case of each
// kind takes the same paths there; the plain build checks every result
// against the shared references to the last digit. The sanitized Python
// tests are told the same by DROVAN_TEST_SMALL_FIXTURES.
#ifndef DROVAN_TESTS_SMALL_FIXTURES_H
#define DROVAN_TESTS_SMALL_FIXTURES_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DROVAN_TESTS_SMALL_FIXTURES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DROVAN_TESTS_SMALL_FIXTURES 1
#endif
#endif

namespace testdata {

#ifdef DROVAN_TESTS_SMALL_FIXTURES
inline constexpr bool kSmallFixtures = true;
#else
inline constexpr bool kSmallFixtures = false;
#endif

}  // namespace testdata

#endif
