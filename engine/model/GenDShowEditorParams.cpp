/*
 * Defines the process-wide settings object and fills it from an ini file. The Load without
 * arguments finds the path and passes it to the other Load, which reads key by key through ReadInt
 * and ReadBool, each call carrying its own file default.
 */
#include "engine/model/GenDShowEditorParams.h"

#include "foundation/sys/ExIniFile.h"
#include "foundation/sys/SystemHelpers.h"

#include <string>

namespace bnx {

CGenDShowEditorParams gDShowEditorParams;

namespace {

// A value that does not start with a number gives the default (the plain integer reader would
// make it 0).
int32_t ReadInt(const CExIniFile& ini, const char* section, const char* key, int32_t fileDefault)
{
    const std::string text = ini.GetString(section, key, "");
    size_t i = text.find_first_not_of(" \t");
    if (i != std::string::npos && (text[i] == '+' || text[i] == '-'))
        ++i;
    // The npos and size tests must come before the indexing: blank text gives npos, and a lone "+"
    // leaves i at the end. "-5" passes, while "- 5" and "abc" give the default. Only the first
    // digit is checked; the rest is left to GetInt.
    if (i == std::string::npos || i >= text.size() || text[i] < '0' || text[i] > '9')
        return fileDefault;
    return static_cast<int32_t>(ini.GetInt(section, key, fileDefault));
}

bool ReadBool(const CExIniFile& ini, const char* section, const char* key, int32_t fileDefault)
{
    // Any number but 0 is true, so "2" and "-1" both switch a flag on, while words such as "true"
    // or "no" give the default.
    return ReadInt(ini, section, key, fileDefault) != 0;
}

} // namespace

std::filesystem::path CGenDShowEditorParams::GetSettingsFilePath()
{
    std::string folder;
    // Without a program folder the path is empty, and Load passes it on unchanged.
    if (!GetProgramFolderShortPath(folder))
        return {};
    return std::filesystem::path(folder) / "Orvello.dat";
}

void CGenDShowEditorParams::Load()
{
    Load(GetSettingsFilePath());
}

// Two file defaults differ from the construction values, so even a Load that finds no file changes
// them: m_bUseElecardMpeg2Encoder goes from false to true and m_iTimeDetectingEndOfDVDPlayback
// from 10 to 5. m_bMpegSplitterFallback is not touched.
void CGenDShowEditorParams::Load(const std::filesystem::path& file)
{
    const CExIniFile ini(file);

    m_bUseGMFBridge = ReadBool(ini, "General", "UseGMFBridge", 1);
    m_iTimeWaitForCompletionSince100PercentReached =
        ReadInt(ini, "General", "TimeWaitForCompletionSince100PercentReached", 20);

    m_bMP3EncAVIMuxing = ReadBool(ini, "WorkAround", "MP3EncAVIMuxing", 0);

    // This replaces a choice recorded earlier through SetMpeg2DecoderChoice, so Load has to come
    // first.
    m_iMpeg2DecoderChoice.store(ReadInt(ini, "MPEG2", "Mpeg2DecoderChoice", 2));
    m_bUseElecardMpeg2Encoder = ReadBool(ini, "MPEG2", "UseElecardMpeg2Encoder", 1);
    m_bUseElecardMPG2Muxer = ReadBool(ini, "MPEG2", "UseElecardMPG2Muxer", 1);
    m_iMuxerBitRateFactor = ReadInt(ini, "MPEG2", "MuxerBitRateFactor", 3);
    // This key and the next lack the "MPG2" of their members' names.
    m_iMPG2MuxerAudioBufferKB = ReadInt(ini, "MPEG2", "MuxerAudioBufferKB", 80000);
    m_iMPG2MuxerVideoBufferKB = ReadInt(ini, "MPEG2", "MuxerVideoBufferKB", 80000);
    m_iMPG2TranscoderBufferKB = ReadInt(ini, "MPEG2", "MPG2TranscoderBufferKB", 6000);
    m_bMPG2TrancodingInOnePass = ReadBool(ini, "MPEG2", "MPG2TrancodingInOnePass", 1);
    m_bMPG2TranscodingDebug = ReadBool(ini, "MPEG2", "MPG2TranscodingDebug", 0);

    m_iTimeWaitForSampleOfLeastStream = ReadInt(ini, "LegacyMuxer", "TimeWaitForSampleOfLeastStream", 1000);
    m_bSyncAVForLegacyMuxer = ReadBool(ini, "LegacyMuxer", "SyncAVForLegacyMuxer", 1);
    m_iTimeMaxAVGap = ReadInt(ini, "LegacyMuxer", "TimeMaxAVGap", 2);
    m_iTimeWaitForSync = ReadInt(ini, "LegacyMuxer", "TimeWaitForSync", 30);
    m_iTimeAudioShouldLead4Mpeg2 = ReadInt(ini, "LegacyMuxer", "TimeAudioShouldLead4Mpeg2", 0);
    m_iTimeWaitForPullSample = ReadInt(ini, "LegacyMuxer", "TimeWaitForPullSample", 30);
    m_iAudioResampleCompensationThreshold = ReadInt(ini, "LegacyMuxer", "AudioResampleCompensationThreshold", 500);

    m_bRMSplitter1009_workaround = ReadBool(ini, "RealMedia", "RMSplitter1009_workaround", 1);

    m_iTimeDetectingEndOfDVDPlayback = ReadInt(ini, "DVD", "TimeDetectingEndOfDVDPlayback", 5);
}

} // namespace bnx
