/*
 * Sets the default options of each container family. Each constructor hands its format id to the
 * base and then runs SetDefaults, which can be called again later to reset the options.
 */
#include "engine/model/FmtParamSet.h"

#include "engine/model/EngineDefs.h"

#include <ctime>

namespace bnx {

namespace {

int32_t CurrentLocalYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so no static buffer is shared between threads; it
    // returns null on failure.
    if (!localtime_r(&now, &local))
        return 1970;
    // tm_year counts from 1900, so 125 means 2025.
    return local.tm_year + 1900;
}

} // namespace

CMP3ParamSet::CMP3ParamSet() : CFmtParamSet(FORMAT_ID_MP3)
{
    SetDefaults();
}

void CMP3ParamSet::SetDefaults()
{
    m_szTitle.clear();
    m_szArtist.clear();
    m_szAlbum.clear();
    m_iYear = CurrentLocalYear();
    m_szComment.clear();
    m_iTagValue = 255;
    m_iGenre = -1;
}

CSDVideoParamSet::CSDVideoParamSet(int32_t formatId) : CFmtParamSet(formatId)
{
    SetDefaults();
}

void CSDVideoParamSet::SetDefaults()
{
    for (auto& value : m_aiBlock)
        value = 0;
    for (auto& text : m_aszTexts)
        text.clear();
    m_iValue1 = 0;
    m_szText6.clear();
    m_iValue2 = 0;
    // A fresh object brings back the option values 1, 0, 0, which are not all zero like the fields
    // above.
    m_Mpeg4Ext = CSDVideoMpeg4ExtParams();
}

CAVIParamSet::CAVIParamSet() : CFmtParamSet(FORMAT_ID_AVI)
{
    SetDefaults();
}

void CAVIParamSet::SetDefaults()
{
    m_iInterleave = 1000;
    m_iPreroll = 750;
    m_iInterleavingMode = 0;
    m_bOutputCompatibilityIndex = 1;
    m_lMasterStream = -1;
}

CPSPParamSet::CPSPParamSet() : CFmtParamSet(FORMAT_ID_PSP)
{
    SetDefaults();
}

void CPSPParamSet::SetDefaults()
{
    m_szTitle.clear();
    m_iValue1 = 0;
    m_iValue2 = 0;
    m_szText2.clear();
    m_iValue3 = 0;
}

} // namespace bnx
