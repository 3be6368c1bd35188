/*
 * Answers lookups from constant tables of format ids and frame sizes, and turns frame rates into
 * fractions. Format lookups all go through one linear search by id, and the name and extension
 * getters turn a miss into empty text. Frame sizes are read by row index up to an end row.
 */
#include "engine/model/EngineDefs.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <iterator>

namespace bnx {

// The letters are shifted by one to make room for '?' at index 0: type 0 reads index 1, 'V', and
// type 4 reads index 5, '3'.
char StreamTypeLetter(int32_t type)
{
    static const char kLetters[] = "?VADS3";
    if (type < 0 || type >= STREAM_TYPE_COUNT)
        return kLetters[0];
    return kLetters[type + 1];
}

namespace {

// Search order matters to callers that list the formats; it is not sorted by id.
const FormatIdEntry kFormatIds[] = {
    {"MPEG-1", "mpg", 1},
    {"MPEG-2", "mpg", 2},
    {"NTSC VCD", "mpg", 3},
    {"PAL VCD", "mpg", 4},
    {"NTSC SVCD", "mpg", 5},
    {"PAL SVCD", "mpg", 6},
    {"NTSC DVD", "mpg", 7},
    {"PAL DVD", "mpg", 8},
    {"VRO", "vro", 9},
    {"MP2", "mp2", 10},
    {"MP3", "mp3", 11},
    {"AVI", "avi", 32},
    {"DivX", "avi", 47},
    {"WAV", "wav", 14},
    {"DV Video", "dv", 15},
    {"AMR", "amr", 16},
    {"AAC", "m4a", 48},
    {"MPEG-4", "mp4", 17},
    {"3GPP", "3gp", 18},
    {"3GPP2", "3g2", 19},
    {"3GPP(Mobile MP4)", "3gp", 20},
    {"3GPP2(EZmovie)", "3g2", 21},
    {"AMC(EZmovie)", "amc", 22},
    {"PLAY-YAN(MP4)", "mp4", 41},
    {"PSP", "mp4", 42},
    {"iPod", "m4v", 43},
    {"mov", "mov", 24},
    {"ASF", "asf", 12},
    {"WMV", "wmv", 35},
    {"WMA", "wma", 26},
    {"SD-Video", "asf", 28},
    {"PLAY-YAN(ASF)", "asf", 44},
    {"XVD", "xvd", 29},
    {"RealMedia Movie", "rm", 30},
    {"Matroska", "mkv", 33},
    {"Ogg Movie", "ogm", 37},
    {"Ogg Audio", "ogg", 45},
    {"DVD", "vob", 46},
    {"MPEG-2 Video", "m2v", 49},
    {"MPEG-2 Audio", "m2a", 50},
    {"Flash Video", "flv", 52},
    {"DMF", "divx", 53},
};

struct FrameSizeRow {
    int32_t width, height;
    const char* name;
};

// Callers address rows by index, so inserting one shifts those behind it, and the -1 row must stay
// last.
const FrameSizeRow kFrameSizes[] = {
    {96, 80, nullptr},     {176, 144, "QCIF"},   {128, 96, "SubQCIF"}, {352, 288, "CIF"},
    {160, 120, nullptr},   {320, 240, "QVGA"},   {640, 480, "VGA"},    {640, 320, nullptr},
    {352, 240, nullptr},   {480, 480, nullptr},  {480, 576, nullptr},  {720, 480, nullptr},
    {720, 576, "SD"},      {704, 480, nullptr},  {704, 576, nullptr},  {352, 480, nullptr},
    {352, 576, nullptr},   {352, 240, nullptr},  {160, 112, nullptr},  {368, 208, nullptr},
    {320, 176, nullptr},   {240, 176, nullptr},  {1280, 720, "HD"},    {1920, 1080, "HD"},
    {-1, -1, nullptr},
};

} // namespace

std::span<const FormatIdEntry> FormatIdTable()
{
    return kFormatIds;
}

// The row belongs to the static table, so the pointer stays valid for the whole run and must not
// be freed.
const FormatIdEntry* FindFormatIdEntry(int32_t formatId)
{
    for (const auto& row : kFormatIds)
        if (row.id == formatId)
            return &row;
    return nullptr;
}

std::string GetFormatIdName(int32_t formatId)
{
    const FormatIdEntry* row = FindFormatIdEntry(formatId);
    return row ? row->name : "";
}

std::string GetFileExtensionOfFormatId(int32_t formatId)
{
    const FormatIdEntry* row = FindFormatIdEntry(formatId);
    return row ? row->extension : "";
}

bool GetStandardFrameSize(int32_t index, int32_t& width, int32_t& height, const char** name)
{
    // The end row doubles as the answer for an index past it, so a caller that walks too far
    // still sees the -1 width it stops at.
    const int32_t last = static_cast<int32_t>(std::size(kFrameSizes)) - 1;
    const bool inTable = index >= 0 && index <= last;
    // Negative indexes also land on the end row. The outputs are written even when the result is
    // false.
    const FrameSizeRow& row = kFrameSizes[inTable ? index : last];
    width = row.width;
    height = row.height;
    if (name)
        *name = row.name;
    return inTable;
}

// The two windows catch rounded NTSC rates: 29.97 becomes 30000/1001, where the general conversion
// would give 2997/100. Their bounds are exclusive, so exactly 30.0 falls through to the last
// branch and becomes 30/1.
void FrameRateToRational(int32_t& rate, int32_t& scale, double framesPerSecond)
{
    if (framesPerSecond == 24.0) {
        rate = 24;
        scale = 1;
    } else if (framesPerSecond == 25.0) {
        rate = 25;
        scale = 1;
    } else if (framesPerSecond > 29.9 && framesPerSecond < 30.0) {
        rate = 30000;
        scale = 1001;
    } else if (framesPerSecond > 23.9 && framesPerSecond < 24.0) {
        rate = 24000;
        scale = 1001;
    } else {
        // Handles the remaining rates, for example 15.0 as 15/1 and 12.5 as 25/2.
        const AVRational q = av_d2q(framesPerSecond, 0x7FFFFFFF);
        rate = q.num;
        scale = q.den;
    }
}

} // namespace bnx
