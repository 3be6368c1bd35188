/*
 * Turns a list of wanted source ranges into a sorted, merged list and answers which source moment
 * a clip time plays. SetRanges clips each range to the input and hands it to AddRange, which
 * merges neighbours and then empties a list that amounts to the whole input. The total and the
 * tolerance have to be in place before AddRange, since it reads both.
 */
#include "graphs/FrameRangeMapper.h"

#include <algorithm>

namespace bnx {

void CFrameRangeMapper::SetRanges(const CFrameRangeList& list, int64_t total, int64_t tolerance)
{
    m_llTotal = total;
    m_llTolerance = std::max(tolerance, kMinTolerance);
    m_Ranges.clear();
    const int64_t lastUs = total > 0 ? total / 10 : INT64_MAX;
    for (tagFrameRange range : list) {
        if (range.llFirst > range.llLast || range.llLast < 0 || range.llFirst > lastUs)
            continue;
        range.llFirst = std::max<int64_t>(range.llFirst, 0);
        range.llLast = std::min(range.llLast, lastUs);
        AddRange(range);
    }
}

void CFrameRangeMapper::AddRange(const tagFrameRange& range)
{
    const int64_t tol = m_llTolerance;
    // Windows the new range touches form one run of the sorted list; all of them merge with it
    // (a range that swallowed several windows used to leave them in place and play twice).
    int first = -1, last = -1;
    // With a tolerance of 100000, a range 1050000..2000000 touches an existing 0..1000000, because
    // 1050000 <= 1000000 + 100000, and the two become 0..2000000.
    for (int i = 0; i < static_cast<int>(m_Ranges.size()); ++i) {
        const tagFrameRange& r = m_Ranges[i];
        if (range.llFirst <= r.llLast + tol && range.llLast >= r.llFirst - tol) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0) {
        auto at = std::find_if(m_Ranges.begin(), m_Ranges.end(),
                               [&](const tagFrameRange& r) { return r.llFirst - tol > range.llFirst; });
        m_Ranges.insert(at, range);
    } else {
        tagFrameRange& keep = m_Ranges[first];
        keep.llFirst = std::min(keep.llFirst, range.llFirst);
        keep.llLast = std::max(m_Ranges[last].llLast, range.llLast);
        m_Ranges.erase(m_Ranges.begin() + first + 1, m_Ranges.begin() + last + 1);
    }
    DropWholeInputRange();
}

void CFrameRangeMapper::DropWholeInputRange()
{
    if (m_Ranges.size() != 1)
        return;
    const tagFrameRange& r = m_Ranges.front();
    // For a total of 100000000 this is 10000000; with the least tolerance, a range starting at up
    // to 100000 and ending after 9800000 counts as the whole input.
    const int64_t endUs = m_llTotal / 10;
    if (r.llFirst >= 0 && r.llFirst <= m_llTolerance && r.llLast > endUs - 2 * m_llTolerance && r.llLast <= endUs)
        m_Ranges.clear();
}

int64_t CFrameRangeMapper::LengthBefore(int index) const
{
    int64_t sum = 0;
    for (int i = 0; i < index && i < static_cast<int>(m_Ranges.size()); ++i)
        sum += (m_Ranges[i].llLast - m_Ranges[i].llFirst + 1) * 10;
    return sum;
}

bool CFrameRangeMapper::MapPosition(int64_t clipTime, int64_t* sourceTime, int* rangeIndex) const
{
    if (clipTime < 0)
        return false;
    int64_t before = 0;
    for (int i = 0; i < static_cast<int>(m_Ranges.size()); ++i) {
        const tagFrameRange& r = m_Ranges[i];
        const int64_t sum = before + (r.llLast - r.llFirst + 1) * 10;
        // The comparison is strict, so a time on a boundary belongs to the next range. After a
        // first range of 10000000 units, clip time 10000000 maps to the start of the second.
        if (sum > clipTime) {
            if (sourceTime)
                *sourceTime = r.llFirst * 10 + (clipTime - before);
            if (rangeIndex)
                *rangeIndex = i;
            return true;
        }
        before = sum;
    }
    return false;
}

} // namespace bnx
