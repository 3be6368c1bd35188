#pragma once
// Dates as the media library stores them (the FullDate column): days since 30 December 1899,
// 00:00, with the time of day as the fraction, counted in local time.
//
// Every text or number that becomes a date goes through DateParts::IsValid first, so a short
// or malformed date text can never turn into an out-of-range value.
#include <ctime>

struct DateParts {
    int year = 0;
    int month = 0;    // 1..12
    int day = 0;      // 1..days of the month
    int hour = 0;
    int minute = 0;
    int second = 0;

    // Year 100..9999 (the range of the stored form), a real calendar day, a time of day.
    bool IsValid() const;
};

// The stored value of valid parts; 0 for invalid ones.
double DateFromParts(const DateParts& parts);
// The stored value of a moment, in local time; 0 when it cannot be converted.
double DateFromTime(time_t moment);
// The local calendar parts of a moment (year 0 when it cannot be converted).
DateParts PartsFromTime(time_t moment);
