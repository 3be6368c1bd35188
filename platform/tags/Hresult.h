#pragma once
// The COM result codes that the tag readers return. Negative values are failures.
//
// These sit here until the COM basics layer exists; they are the same 32-bit values, so a caller
// that compares against that layer's constants gets the same answers.
#include <cstdint>

namespace platform::tags {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): the file cannot be opened.
inline constexpr HRESULT E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
// The Windows Media reader's answer for a file that is not an ASF file.
inline constexpr HRESULT NS_E_INVALID_INPUT_FORMAT = static_cast<HRESULT>(0xC00D0BBBu);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

} // namespace platform::tags
