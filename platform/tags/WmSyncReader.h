#pragma once
// What the Windows Media tag reader asks of an ASF file (.asf, .wma, .wmv): open it, then read its
// attributes by their Windows Media names ("Title", "Author", "WM/AlbumTitle", "Duration", ...).
// Tags come from TagLib; the attributes that describe the stream rather than the tag ("Duration",
// "Bitrate", "FileSize") are measured with libavformat and the file system, as the Windows Media
// runtime computes them from the header. One object per file, not shared between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"

namespace platform::tags {

using platform::com::HRESULT;

// The open step's failures: the file cannot be opened (the Windows error as a result code), or it
// is not an ASF file.
inline constexpr HRESULT kWmFileNotFound =
    platform::com::HRESULT_FROM_WIN32(platform::com::ERROR_FILE_NOT_FOUND_CODE);
inline constexpr HRESULT NS_E_INVALID_INPUT_FORMAT = platform::com::MakeHResult(0xC00D0BBB);

struct WmAttribute {
    enum class Type { String, Dword, Qword, Word, Bool, Binary, Guid };
    Type type = Type::String;
    std::string text;           // String: UTF-8
    uint64_t number = 0;        // Dword, Qword, Word, Bool
    std::vector<uint8_t> bytes; // Binary, Guid
};

class WmSyncReader {
public:
    // S_OK, kWmFileNotFound or NS_E_INVALID_INPUT_FORMAT.
    HRESULT Open(const std::filesystem::path& file);

    // The attribute of the given stream (0: the file as a whole); nullopt when it has none.
    // "Duration" is a Qword in 100-ns units, "Bitrate" a Dword in bits per second (the streams'
    // stated rates together), "FileSize" a Qword in bytes.
    std::optional<WmAttribute> GetAttributeByName(uint16_t stream, std::string_view name) const;

private:
    std::map<std::pair<uint16_t, std::string>, WmAttribute, std::less<>> m_attributes;
};

} // namespace platform::tags
