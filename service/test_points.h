// Points on the service's own paths where test builds count calls and inject faults (the switches of
// service/testing/faults.h). Only test builds (CMake option TARVEX_TESTS) define TARVEX_TESTING; in
// the installed library each point is nothing at all: no branch, no symbol.
#ifndef TARVEX_SERVICE_TEST_POINTS_H
#define TARVEX_SERVICE_TEST_POINTS_H

#ifdef TARVEX_TESTING
#include "service/testing/faults.h"
// Statements that only test builds run.
#define TARVEX_TEST_POINT(...) __VA_ARGS__
// A fault that a test may have injected; false in the installed library.
#define TARVEX_TEST_FAULT(...) (__VA_ARGS__)
#else
#define TARVEX_TEST_POINT(...)
#define TARVEX_TEST_FAULT(...) false
#endif

#endif
