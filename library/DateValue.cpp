/*
 * Turns calendar parts, or a time_t by way of its local parts, into a day count with the time of
 * day as its fraction. Validation comes first, because the month table and the day arithmetic rely
 * on parts in range. The functions share no state.
 */
#include "library/DateValue.h"

#include <cstdint>

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1 January 1970 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day)
{
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The year here starts in March, so the leap day falls last: 1 March gives 0 and 1 January
    // gives 306.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr int64_t kDaysFrom1899To1970 = 25569;

} // namespace

bool DateParts::IsValid() const
{
    return year >= 100 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 59;
}

double DateFromParts(const DateParts& parts)
{
    if (!parts.IsValid())
        return 0;
    const int64_t days = DaysFromCivil(parts.year, parts.month, parts.day) + kDaysFrom1899To1970;
    const double fraction = (parts.hour * 3600 + parts.minute * 60 + parts.second) / 86400.0;
    return static_cast<double>(days) + fraction;
}

DateParts PartsFromTime(time_t moment)
{
    std::tm local{};
    if (!localtime_r(&moment, &local))
        return {};
    // tm_year counts from 1900 and tm_mon from 0; a leap second, 60, becomes 59 so that IsValid
    // accepts it.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
            local.tm_sec > 59 ? 59 : local.tm_sec};
}

double DateFromTime(time_t moment) { return DateFromParts(PartsFromTime(moment)); }
