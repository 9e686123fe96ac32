// KORVANE_TEST_ASAN: 1 when the tests are built with AddressSanitizer,
// else 0, for GCC (__SANITIZE_ADDRESS__) and clang (__has_feature).
#ifndef KORVANE_TESTS_SANITIZER_H
#define KORVANE_TESTS_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_TEST_ASAN 1
#endif
#endif
#ifndef KORVANE_TEST_ASAN
#define KORVANE_TEST_ASAN 0
#endif

#endif  // KORVANE_TESTS_SANITIZER_H
