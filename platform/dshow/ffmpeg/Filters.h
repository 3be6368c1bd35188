#pragma once
// platform/dshow/ffmpeg/: the installed filters of the graph layer on FFmpeg and SDL2: splitters,
// decoders, encoders, multiplexers, file writers and renderers.
//
// Creators of the installed filters (what the registration table hands to the class table),
// and the settings that tell the shared filter classes apart.
#include "platform/com/Unknown.h"
#include "platform/dshow/Guids.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <string>
#include <vector>

namespace platform::dshow::ffmpeg {

using platform::com::CUnknown;
using platform::com::HRESULT;
using platform::com::IUnknown;

// A splitter class: which file-source subtypes its input takes and which libavformat
// demuxers it accepts for them.
struct SplitterKind {
    CLSID clsid;
    const char* name;
    std::vector<GUID> subtypes;
    std::vector<std::string> formats;
};

// A decoder class: the codecs it takes (empty: every codec FFmpeg decodes) and, for video,
// whether it takes only VIDEOINFOHEADER types (the AVI decompressor of the bitmap world).
struct DecoderKind {
    CLSID clsid;
    const char* name;
    std::vector<AVCodecID> codecs;
    bool videoInfoOnly = false;
    bool uncompressedInput = true; // also converts uncompressed input
};

CUnknown* CreateAsyncReader(IUnknown* outer, HRESULT* phr);
CUnknown* CreateSplitter(const SplitterKind& kind, IUnknown* outer, HRESULT* phr);
CUnknown* CreateAsfReader(IUnknown* outer, HRESULT* phr);
CUnknown* CreateVideoDecoder(const DecoderKind& kind, IUnknown* outer, HRESULT* phr);
// `configurable`: the output format can be chosen through IAMStreamConfig (the ACM wrapper).
CUnknown* CreateAudioDecoder(const DecoderKind& kind, bool configurable, IUnknown* outer, HRESULT* phr);
CUnknown* CreateSmartTee(IUnknown* outer, HRESULT* phr);
CUnknown* CreateNullRenderer(IUnknown* outer, HRESULT* phr);
CUnknown* CreateVideoRenderer(IUnknown* outer, HRESULT* phr);
// `nine`: the 9 family (CLSID_VideoMixingRenderer9), else the 7 (CLSID_VideoMixingRenderer).
CUnknown* CreateVideoMixingRenderer(bool nine, IUnknown* outer, HRESULT* phr);
CUnknown* CreateAudioRenderer(IUnknown* outer, HRESULT* phr);

} // namespace platform::dshow::ffmpeg
