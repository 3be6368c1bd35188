// The tag kit module: the tag reader behind the table of MediaKitsTable.h. Only the table's
// function is exported; everything linked in stays local, so the module's copies never mix with
// a program's own.
#include "platform/mediakits/MediaKitsTable.h"

namespace {

const platform::mediakits::TagKit kTable = [] {
    platform::mediakits::TagKit table;
    table.readMetaData = [](const std::string& path, tagwell::CMetaData& record) {
        tagwell::CMetaDataManager manager;
        const tagwell::CMetaData* read = manager.ReadMetaData(path);
        if (!read)
            return false;
        record = *read;
        return true;
    };
    return table;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) const platform::mediakits::TagKit* ZorvanTagKitTable()
{
    return &kTable;
}
