#pragma once
// The QuickTime reader (.qt, .mov, .m4v, .m4a): the movie's metadata items by four-character key.
#include <cstdint>
#include <span>

#include "foundation/tags/MetaData.h"

class CMetaDataQT : public CMetaData {
public:
    CMetaDataQT();
    ~CMetaDataQT() override;

    // E_UNEXPECTED when the file cannot be opened as a movie (also for a path over 255 bytes, the
    // longest name a movie file holds); else S_OK.
    HRESULT ReadMetaData(const std::string& path) override;
    DurationUnit GetDurationUnit() const override { return DurationUnit::None; }

    // Stores one item's value by its key, as the walk over the movie's items does: the value is
    // cut to 259 bytes, numbers are big-endian, texts are zero-terminated UTF-8.
    void StoreItem(uint32_t key, std::span<const uint8_t> value);
};
