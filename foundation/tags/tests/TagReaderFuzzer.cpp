// Arbitrary bytes through the MP3 and MP4 tag readers: the first byte picks the reader (even: MP3,
// odd: M4A), the rest is the file. Nothing may crash, leak or read out of bounds; a damaged file
// only ever gives a failure.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "foundation/tags/MetaDataManager.h"
#include "platform/tags/Id3v2Scan.h"

namespace {

// One private folder for the whole run (the readers need a file with a name).
const std::filesystem::path& WorkFolder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "zorvan-tags-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(WorkFolder()); });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET); // libavformat's complaints about every damaged input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool movie = data[0] & 1;
    const std::filesystem::path file = WorkFolder() / (movie ? "input.m4a" : "input.mp3");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    platform::tags::ScanId3v2({data + 1, size - 1}, size - 1);

    CMetaDataManager manager;
    const auto hr = manager.ReadMetaData(file.string());
    if (const CMetaData* record = manager.GetMetaData()) {
        // Touch every text so that a bad length or pointer inside one shows up here.
        size_t total = 0;
        for (const std::string* text : {&record->title, &record->artist, &record->album,
                                        &record->genre, &record->genreId, &record->comment,
                                        &record->year, &record->track, &record->url})
            total += text->size();
        if (platform::com::FAILED(hr) && total != 0)
            std::abort(); // a failure must leave the record empty
    }
    return 0;
}
