/*
 * Pins SHA-256 hex digests, the conversion between epoch milliseconds and RFC 3339 text, and the
 * UTC weekday and date of a timestamp.
 */
#include "traces/digests.hpp"

#include <gtest/gtest.h>

namespace qv::traces {
namespace {

TEST(Digests, Sha256IsLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, FormatsAndParsesRfc3339) {
  EXPECT_EQ(format_ms_rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_ms_rfc3339(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(format_ms_rfc3339(kLastCalendarMs), "9999-12-31T23:59:59.999Z");
  // One millisecond past year 9999 no longer fits a four-digit year and gives empty text.
  EXPECT_EQ(format_ms_rfc3339(kLastCalendarMs + 1), "");

  EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20.123Z"), 1'700'000'000'123);
  // 06:13 at +08:00 is 22:13 UTC the day before; the fourth decimal is cut, leaving 123 ms.
  EXPECT_EQ(parse_rfc3339_ms("2023-11-15T06:13:20.1234+08:00"), 1'700'000'000'123);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59Z"), -1000);
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:20+0800"}) {
    EXPECT_FALSE(parse_rfc3339_ms(bad).has_value()) << bad;
  }
}

TEST(Digests, WeekdaysAndDates) {
  EXPECT_EQ(utc_weekday(0), 4);                  // Thursday
  EXPECT_EQ(utc_weekday(-1), 3);                 // Wednesday
  EXPECT_EQ(utc_weekday(1'700'000'000'123), 2);  // Tuesday
  // -1 ms still belongs to the day before the epoch, so days round down, not toward zero.
  EXPECT_EQ(format_utc_date(-1), "1969-12-31");
  EXPECT_EQ(format_utc_date(1'700'000'000'123), "2023-11-14");
}

}  // namespace
}  // namespace qv::traces
