#pragma once
// The Windows Media reader (.asf, .wma, .wmv): attributes by their Windows Media names.
#include <memory>

#include "foundation/tags/MetaData.h"
#include "platform/tags/WmSyncReader.h"

class CMetaDataWM : public CMetaData {
public:
    CMetaDataWM();
    ~CMetaDataWM() override;

    // The open step's failure (kWmFileNotFound, NS_E_INVALID_INPUT_FORMAT) leaves the record
    // empty; otherwise S_OK, missing attributes leaving their entries empty or 0.
    HRESULT ReadMetaData(const std::string& path) override;
    DurationUnit GetDurationUnit() const override { return DurationUnit::HundredNanoseconds; }

private:
    std::unique_ptr<platform::tags::WmSyncReader> m_pReader;
};
