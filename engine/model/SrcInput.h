#pragma once
// One input of a conversion job or playback: source files and the parts of them to use.
//
// The input owns its source files (deleted with it) unless they were detached first:
// the player keeps the CSrcFile objects of its playlist and calls DetachAll before it deletes
// an input made from them. Plain data, no locks.
#include "engine/model/SrcFile.h"

#include <cstdint>
#include <vector>

namespace bnx {

// A part of an input, first and last position inclusive (microseconds).
struct tagFrameRange {
    int32_t iValue1 = 0;      // a tag of the caller's
    int32_t iValue2 = 0;
    int64_t llFirst = 0;
    int64_t llLast = 0;
};
using CFrameRangeList = std::vector<tagFrameRange>;

class CSrcInput {
public:
    CSrcInput() = default;
    virtual ~CSrcInput();
    CSrcInput(const CSrcInput&) = delete;
    CSrcInput& operator=(const CSrcInput&) = delete;

    // Appends the file; the input owns it until DetachAll.
    void AddSrcFile(CSrcFile* file) { m_SrcFiles.push_back(file); }
    // Empties the file and range lists without deleting anything.
    void DetachAll();

    // The first stream of the type whose skip flag is clear, searching the files in order;
    // `file` receives its file (null when none).
    CSrcStream* FindStream(int32_t type, CSrcFile*& file) const;
    // The file of the first video stream, else of the first audio stream, else null.
    CSrcFile* GetMainSrcFile() const;
    // Microseconds of the main file (else of the first file); 0 without files or while the
    // duration is not set.
    int64_t GetDuration() const;
    // Frames of the first video stream: its frame count when above 0; else -1 when its rate
    // (or scale) is not above 0; else duration x rate / (scale x 1,000,000), to the nearest.
    // -1 without a video stream.
    int32_t GetFrameCount() const;
    // Microseconds to use: the duration without ranges, else the sum of last - first + 1.
    int64_t GetSelectedLength() const;

    const std::vector<CSrcFile*>& GetSrcFiles() const { return m_SrcFiles; }

    uint8_t m_bFlag = 1;
    int64_t m_llPosition = DURATION_NOT_SET;   // not set
    CFrameRangeList m_FrameRanges;             // empty: all of the input
    std::vector<int64_t> m_Positions;

private:
    std::vector<CSrcFile*> m_SrcFiles;
};

} // namespace bnx
