#pragma once
// bnx::CFrameRangeMapper: the selected parts of a clip's input as an ordered list of ranges
// (microseconds, both ends inclusive) and the mapping from clip time to source time.
//
// Contract
// - Ranges are kept sorted by start and never overlap: a range added over others absorbs
//   every range whose window (the range widened by the tolerance on both sides) it touches.
// - A list that is one range covering the whole input within the tolerance is emptied: the
//   clip then has no segments and plays the whole input.
// - Clip and source times are 100 ns; ranges and the tolerance are microseconds; the total is
//   the input's duration in 100 ns.
// - Plain data; used on the thread that owns the clip.
#include "engine/model/SrcInput.h"

#include <cstdint>

namespace bnx {

class CFrameRangeMapper {
public:
    static constexpr int64_t kMinTolerance = 100000;   // microseconds

    CFrameRangeMapper() = default;
    virtual ~CFrameRangeMapper() = default;

    // Keeps the total, takes the tolerance (at least kMinTolerance), empties the ranges and
    // adds each range of `list` in order. Ranges with start > end or lying wholly outside
    // 0..total are dropped; the others are clipped to it (a total <= 0 clips only below 0).
    void SetRanges(const CFrameRangeList& list, int64_t total, int64_t tolerance);
    void AddRange(const tagFrameRange& range);
    // The source time (100 ns) of a clip time, and the index of the range holding it; false
    // when the time lies before 0 or beyond every range (or there are no ranges).
    bool MapPosition(int64_t clipTime, int64_t* sourceTime, int* rangeIndex = nullptr) const;

    const CFrameRangeList& GetRanges() const { return m_Ranges; }
    int64_t GetTotal() const { return m_llTotal; }
    int64_t GetTolerance() const { return m_llTolerance; }

protected:
    // Sum of (end - start + 1) x 10 over the ranges before `index`.
    int64_t LengthBefore(int index) const;

    CFrameRangeList m_Ranges;
    int64_t m_llTotal = 0;                    // 100 ns
    int64_t m_llTolerance = kMinTolerance;    // microseconds

private:
    void DropWholeInputRange();
};

} // namespace bnx
