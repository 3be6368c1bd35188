// The NEC encoder plug-in as this program builds it: the entry points the NEC engine binds.
// The seven read entries are present and do nothing; MPEG_Write encodes one pass through the
// host's callback (Encoder.h).
#include "platform/nec/Encoder.h"
#include "platform/nec/NECPlugAPI.h"
#include "platform/nec/NECTables.h"

#include <cstdint>

#define NEC_EXPORT extern "C" __attribute__((visibility("default")))

NEC_EXPORT int MPEG_Init() { return 1; }

NEC_EXPORT void MPEG_UnInit() {}

NEC_EXPORT int MPEG_Write(void* context, const char* path, bnx::NECWriteParams* params, int /*flags*/)
{
    if (!context || !path || !*path || !params || !params->callback || !params->settings)
        return 0;
    const bnx::NECEncoderSettings settings = bnx::NECEncoderSettings::Parse(params->settings);
    // A picture size without a DVD frame-size code would give a stream no DVD player takes.
    if (settings.frameSizeCode == 0)
        return 0;
    return necplug::Encode(context, path, *params) ? 1 : 0;
}

NEC_EXPORT int MPEG_ReadVideoBegin() { return 0; }
NEC_EXPORT int MPEG_ReadVideo() { return 0; }
NEC_EXPORT int MPEG_ReadVideoEnd() { return 0; }
NEC_EXPORT int MPEG_ReadAudioBegin() { return 0; }
NEC_EXPORT int MPEG_ReadAudio() { return 0; }
NEC_EXPORT int MPEG_ReadAudioEnd() { return 0; }
#ifndef NEC_STANDIN_WITHOUT_GETFILEINFO
NEC_EXPORT int MPEG_GetFileInfo() { return 0; }
#endif

NEC_EXPORT int32_t DllGetVersion(bnx::NECDllVersionInfo* info)
{
    if (!info || info->cbSize < sizeof(bnx::NECDllVersionInfo))
        return static_cast<int32_t>(0x80070057u); // E_INVALIDARG
    info->dwMajorVersion = 2;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 0;
    info->dwPlatformID = 1;
    return 0;
}
