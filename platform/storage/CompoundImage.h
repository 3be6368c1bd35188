#pragma once
// The compound file image on libgsf, kept apart from the rest of the storage layer because
// glib's declarations clash with the program's log client.
//
// Contract
// - ParseCompound reads the root streams of an image; a sub-storage is not read but reported
//   through *hasStorages. Not a compound file: STG_E_FILEALREADYEXISTS; damaged or cut short:
//   STG_E_DOCFILECORRUPT. Nothing is read past the image.
// - BuildCompound makes a whole image from streams (in their order).
#include "platform/com/HResult.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::storage {

struct StreamData {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The compound file signature.
inline constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

platform::com::HRESULT ParseCompound(const std::vector<uint8_t>& image, std::vector<StreamData>* streams,
                                     bool* hasStorages);
platform::com::HRESULT BuildCompound(const std::vector<StreamData>& streams, std::vector<uint8_t>* image);

} // namespace platform::storage
