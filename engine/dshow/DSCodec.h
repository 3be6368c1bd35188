#pragma once
// The DirectShow engine's codec objects. A codec either stands for a compressor filter the
// engine can insert (it then carries the filter's moniker) or, as here, names a codec met in a
// probed file: an id of the probed-codec range, the name the format handler gave it, no moniker.
// The engine owns every codec object (CAVEngine); formats only point at them.
#include "engine/model/AbsCodec.h"
#include "engine/model/EngineDefs.h"

#include <string>
#include <utility>

namespace bnx {

class CDSVideoCodec : public CVideoCodec {
public:
    CDSVideoCodec(int32_t codecId, std::string name, std::string parsableName)
        : CVideoCodec(ENGINE_ID_DSHOW), m_iCodecID(codecId), m_szName(std::move(name)),
          m_szParsableName(std::move(parsableName))
    {
    }
    void GetIntCodecName(std::string& name) const override { name = m_szName; }
    int32_t GetCodecID() const override { return m_iCodecID; }
    const std::string& GetParsableName() const { return m_szParsableName; }

private:
    int32_t m_iCodecID;
    std::string m_szName;
    std::string m_szParsableName;
};

class CDSAudioCodec : public CAudioCodec {
public:
    CDSAudioCodec(int32_t codecId, std::string name, std::string parsableName)
        : CAudioCodec(ENGINE_ID_DSHOW), m_iCodecID(codecId), m_szName(std::move(name)),
          m_szParsableName(std::move(parsableName))
    {
    }
    void GetIntCodecName(std::string& name) const override { name = m_szName; }
    int32_t GetCodecID() const override { return m_iCodecID; }
    const std::string& GetParsableName() const { return m_szParsableName; }

private:
    int32_t m_iCodecID;
    std::string m_szName;
    std::string m_szParsableName;
};

} // namespace bnx
