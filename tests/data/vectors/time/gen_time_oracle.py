#!/usr/bin/env python3
"""Writes time_oracle.tsv: UTC fields, strftime text and the ISO round trip
of about 200 instants in years 1..9999, from calendar.timegm, time.gmtime
and time.strftime in the C locale. Rows: t, year, month, day, hour,
minute, second, weekday (0 = Sunday), day of year (0-based), the strftime
text of PATTERN, the ISO text and its seconds by calendar.timegm."""
import calendar
import locale
import random
import time

PATTERN = "%Y-%m-%d %H:%M:%S %a %A %b %B %j %u %w %y %C %e %p %I"
MIN_T = calendar.timegm((1, 1, 1, 0, 0, 0, 0, 0, 0))
MAX_T = calendar.timegm((9999, 12, 31, 23, 59, 59, 0, 0, 0))


def instants():
    fixed = [0, -1, 1, 86399, 86400, -86400, -86401, 951825600, 951782400, 1677801600,
             68256000, -2208988800, -62135596800, 253402300799, 2147483647, 2147483648,
             -2147483648, 4102444800, 946684799, 946684800, -11644473600, -12219292800]
    rng = random.Random(20261219)
    rest = [rng.randint(MIN_T, MAX_T) for _ in range(170)]
    # Day boundaries either side of zero and leap days.
    rest += [d * 86400 + s for d in (-719161, -365, -1, 59, 789) for s in (-1, 0, 1)]
    return fixed + rest


def main():
    locale.setlocale(locale.LC_ALL, "C")
    with open("time_oracle.tsv", "w") as out:
        out.write("# t\tyear\tmonth\tday\thour\tminute\tsecond\tweekday\tyday\tstrftime\tiso\tiso_seconds\n")
        out.write("# strftime pattern: " + PATTERN + "\n")
        for t in instants():
            g = time.gmtime(t)
            iso = "%04d-%02d-%02dT%02d:%02d:%02d" % g[:6]
            back = calendar.timegm(g)
            assert back == t
            fields = [t, g.tm_year, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec,
                      (g.tm_wday + 1) % 7, g.tm_yday - 1, time.strftime(PATTERN, g), iso, back]
            out.write("\t".join(str(f) for f in fields) + "\n")


if __name__ == "__main__":
    main()
