// clock.h - the clock the agent fires by and the tools plan by: the local
// time now (with the test seam that shifts it) and the wall-clock instant at
// which that clock shows a local time.
#pragma once

#include <cstdint>
#include <ctime>

#include "KoSched.h"

namespace ks {

// The local time now, as LocalMs counts it. A test seam shifts it:
// KOSCHED_HOST_TEST_CLOCK_OFFSET (seconds, may be negative) or the number in
// the file that KOSCHED_HOST_TEST_CLOCK_FILE names (read again by
// ReloadClockOffset).
int64_t NowMs();
SYSTEMTIME Now();
void ReloadClockOffset();
// The wall-clock time (CLOCK_REALTIME) at which this clock shows the local
// time localMs, by ToLocal's rule for folds and gaps.
struct timespec RealTimeAt(int64_t localMs);

} // namespace ks
