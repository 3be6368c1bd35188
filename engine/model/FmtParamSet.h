#pragma once
// Container options (kind 5): one class per format family that has options of its own. Made
// by CAVFormat::CreateParamSet and owned by the caller (normally a CDestFile). The constructors
// put the defaults in (SetDefaults); the format id stays what the set was made with.
#include "engine/model/ParamSet.h"

#include <cstdint>
#include <string>

namespace bnx {

class CFmtParamSet : public CParamSet {
public:
    explicit CFmtParamSet(int32_t formatId) : CParamSet(PARAMSET_FORMAT), m_iFormatID(formatId) {}

    bool IsValid() const override { return m_iFormatID != 0; }

    int32_t m_iFormatID;

protected:
    CFmtParamSet(const CFmtParamSet&) = default;
    CFmtParamSet& operator=(const CFmtParamSet&) = default;
};

// MP3 (format 11): the tags handed to the encoder in this order; genre -1 means none.
class CMP3ParamSet : public CFmtParamSet {
public:
    CMP3ParamSet();
    CMP3ParamSet(const CMP3ParamSet&) = default;
    CMP3ParamSet& operator=(const CMP3ParamSet&) = default;
    // Empty texts, the current local year, tag value 255, no genre.
    void SetDefaults() override;

    std::string m_szTitle;
    std::string m_szArtist;
    std::string m_szAlbum;
    int32_t m_iYear = 0;
    std::string m_szComment;
    int32_t m_iTagValue = 255;
    int32_t m_iGenre = -1;
};

// MPEG-4 options of the SD-Video encoder.
class CSDVideoMpeg4ExtParams {
public:
    virtual ~CSDVideoMpeg4ExtParams() = default;

    int32_t m_iOptionA = 1;
    int32_t m_iOptionB = 0;
    int32_t m_iOptionC = 0;
};

// SD-Video and PLAY-YAN(ASF) (formats 28, 44).
class CSDVideoParamSet : public CFmtParamSet {
public:
    explicit CSDVideoParamSet(int32_t formatId = 28);
    CSDVideoParamSet(const CSDVideoParamSet&) = default;
    CSDVideoParamSet& operator=(const CSDVideoParamSet&) = default;
    void SetDefaults() override;

    int32_t m_aiBlock[5] = {};        // [0] the block flag, [1..4] the block
    std::string m_aszTexts[5];
    int32_t m_iValue1 = 0;
    std::string m_szText6;
    int32_t m_iValue2 = 0;
    CSDVideoMpeg4ExtParams m_Mpeg4Ext;
};

// AVI family (formats 32, 47, 52, 53; always made with id 32). Times in milliseconds.
class CAVIParamSet : public CFmtParamSet {
public:
    CAVIParamSet();
    CAVIParamSet(const CAVIParamSet&) = default;
    CAVIParamSet& operator=(const CAVIParamSet&) = default;
    void SetDefaults() override;

    int32_t m_iInterleave = 1000;
    int32_t m_iPreroll = 750;
    int32_t m_iInterleavingMode = 0;
    int32_t m_bOutputCompatibilityIndex = 1;
    int32_t m_lMasterStream = -1;
};

// PSP (format 42); the first text is the movie title.
class CPSPParamSet : public CFmtParamSet {
public:
    CPSPParamSet();
    CPSPParamSet(const CPSPParamSet&) = default;
    CPSPParamSet& operator=(const CPSPParamSet&) = default;
    void SetDefaults() override;

    std::string m_szTitle;
    int32_t m_iValue1 = 0;
    int32_t m_iValue2 = 0;
    std::string m_szText2;
    int32_t m_iValue3 = 0;
};

} // namespace bnx
