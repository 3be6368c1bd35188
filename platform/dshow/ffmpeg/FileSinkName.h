#pragma once
// The file name of a filter that writes its own file (IFileSinkFilter: the File Writer and
// File Sinker, the muxers of their own file, the WM ASF Writer, the FLV encoder): set only
// while the filter is stopped and only to a path the layer can write (OutputFile::Check),
// read back with an empty media type. Both take the filter's lock.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/ffmpeg/FileOutput.h"

#include <string>

namespace platform::dshow::ffmpeg {

// `logName` given: a path that cannot be written is logged under that name.
inline HRESULT SetSinkFileName(const CBaseFilter& filter, CCritSec* lock, const char* fileName, std::string* name,
                               const char* logName = nullptr)
{
    if (!fileName)
        return E_POINTER;
    CAutoLock guard(lock);
    if (!filter.IsStopped())
        return VFW_E_NOT_STOPPED;
    const HRESULT hr = OutputFile::Check(fileName);
    if (FAILED(hr)) {
        if (logName)
            LogMessage("%s: %s cannot be written (hr=0x%08x)\n", logName, fileName, unsigned(hr));
        return hr;
    }
    *name = fileName;
    return S_OK;
}

inline HRESULT GetSinkFileName(CCritSec* lock, const std::string& name, std::string* fileName, AM_MEDIA_TYPE* mt)
{
    if (!fileName)
        return E_POINTER;
    CAutoLock guard(lock);
    *fileName = name;
    if (mt)
        *mt = AM_MEDIA_TYPE{};
    return name.empty() ? E_FAIL : S_OK;
}

} // namespace platform::dshow::ffmpeg
