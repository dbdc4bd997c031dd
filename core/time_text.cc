/*
 * Turns a count of Unix seconds into UTC calendar text using integer arithmetic only, with no time
 * zone or library calendar.
 */
#include "core/time_text.h"

#include <cstdio>

namespace korvane {

std::string unix_to_iso(uint64_t secs) {
  // Days to civil date; unsigned arithmetic is exact for every u64 count of seconds.
  uint64_t days = secs / 86400, s = secs % 86400;
  // Years here begin in March, so a leap day falls last in its year, and an era is 146097 days
  // (400 years). For secs 0 the steps give era 4, doe 135080, yoe 369, doy 306 and mp 10, which
  // yields month 1 and moves the year up to 1970.
  uint64_t z = days + 719468;
  uint64_t era = z / 146097;
  uint64_t doe = z - era * 146097;
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  uint64_t year = yoe + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                (unsigned long long)year, (unsigned long long)month, (unsigned long long)day,
                (unsigned long long)(s / 3600), (unsigned long long)(s % 3600 / 60),
                (unsigned long long)(s % 60));
  return buf;
}

}  // namespace korvane
