#pragma once
// The format handler of elementary streams (51): one "File Sinker" per stream writes the
// stream's samples as they arrive, without an encoder. Names: <stem>.m2v for the video
// stream, <stem>.m2a for the first other stream and <stem>-<k>.m2a for later ones; a name that
// already exists gets a free numbered suffix instead of being overwritten.
#include "engine/dshow/DSFormat.h"

#include <array>
#include <string>
#include <vector>

namespace bnx {

class CDSFormatRaw : public CDSFormat {
public:
    using CDSFormat::CDSFormat;
    ~CDSFormatRaw() override;
    HRESULT InitWrite(IGraphBuilder* graph, CDestFile* destFile) override;
    HRESULT SetWritePin(CAVOutputStream* ost, IPin* pin, IPin** unused) override;

    // The file names InitWrite chose, in stream-type order.
    const std::vector<std::string>& GetFileNames() const { return m_FileNames; }

    std::array<platform::com::ComPtr<IBaseFilter>, 5> m_pSinkFilters;

private:
    std::vector<std::string> m_FileNames;
};

} // namespace bnx
