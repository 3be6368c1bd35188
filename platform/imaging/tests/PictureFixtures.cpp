/*
 * Makes and inspects test pictures by running the gm tool, and builds EXIF blocks byte by byte, so
 * neither depends on the imaging kit under test. AddExif and AddExifThumbnail each lay out a TIFF
 * block in memory and pass it to InsertExif, which splices it into an existing JPEG; the picture
 * therefore has to be made first. MiddleColour and IdentifyPicture go the other way and parse the
 * tool's text output. Failures while making or changing a picture are recorded in the running test
 * as well as returned.
 */
#include "platform/imaging/tests/PictureFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace zorvan::test {

bool MakePicture(const std::filesystem::path& file, int width, int height, const std::string& pattern,
                 const std::vector<std::string>& extraOptions)
{
    // The error is not looked at here: if the folder cannot be made, the tool fails to write the
    // file and that is reported below.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::vector<std::string> argv = {"gm", "convert", "-size",
                                     std::to_string(width) + "x" + std::to_string(height), pattern};
    // The options go between the source and the output name, because the tool applies them to the
    // picture it has already read.
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    argv.push_back(file.string());
    const CommandResult result = Run(argv);
    // Records a failure without ending the test; callers wrap the call in ASSERT_TRUE to stop
    // there.
    EXPECT_EQ(result.exitCode, 0) << "gm convert " << file << ": " << result.err;
    return result.exitCode == 0;
}

namespace {

// Little-endian whatever the host's byte order: 0x010E is written as 0E 01.
void Put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Puts the TIFF block into an APP1 "Exif" segment right after the JPEG's start marker.
bool InsertExif(const std::filesystem::path& jpeg, const std::string& tiff)
{
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    std::string app1("Exif\0\0", 6);
    app1 += tiff;
    // The JPEG segment length counts its own two bytes but not the marker. It is big-endian even
    // when the TIFF block is little-endian: a block of 50 bytes gives 6 + 50 + 2 = 58, written as
    // 00 3A.
    const size_t length = app1.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += app1;
    std::string bytes = ReadFile(jpeg);
    // The casts matter where char is signed, since the byte 0xFF would then compare as -1.
    if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0xFF || static_cast<uint8_t>(bytes[1]) != 0xD8) {
        ADD_FAILURE() << jpeg << " is not a JPEG file";
        return false;
    }
    bytes.insert(2, segment);
    WriteFile(jpeg, bytes);
    return true;
}

} // namespace

bool AddExif(const std::filesystem::path& jpeg, const ExifFields& fields)
{
    // A little-endian TIFF header with one IFD of ASCII entries, in ascending tag order.
    struct Entry { uint16_t tag; std::string text; };
    // An empty field gets no entry at all, so the entry count and the start of the data depend on
    // what is filled in.
    std::vector<Entry> entries;
    if (!fields.description.empty())
        entries.push_back({0x010E, fields.description});
    if (!fields.dateTime.empty())
        entries.push_back({0x0132, fields.dateTime});
    if (!fields.artist.empty())
        entries.push_back({0x013B, fields.artist});
    if (!fields.copyright.empty())
        entries.push_back({0x8298, fields.copyright});

    // Header 8, entry count 2, 12 per entry and 4 for the link to the next IFD: four entries give
    // 8 + 2 + 48 + 4 = 62. Longer texts are stored from there on.
    const uint32_t dataStart = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    std::string tiff = "II*";
    tiff += '\0';
    Put32(tiff, 8);
    Put16(tiff, static_cast<uint16_t>(entries.size()));
    std::string data;
    for (const Entry& entry : entries) {
        std::string value = entry.text;
        // The terminating zero is part of an ASCII value and is included in its count.
        value += '\0';
        Put16(tiff, entry.tag);
        Put16(tiff, 2);  // ASCII
        Put32(tiff, static_cast<uint32_t>(value.size()));
        // TIFF keeps a value of up to 4 bytes in the entry itself; a longer one is replaced by its
        // offset from the TIFF header. "Jane Roe" takes 9 bytes with its zero, so it goes to the
        // data area and is padded to 10 to keep the next offset even.
        if (value.size() <= 4) {
            value.resize(4, '\0');
            tiff += value;
        } else {
            Put32(tiff, dataStart + static_cast<uint32_t>(data.size()));
            data += value;
            if (data.size() % 2)
                data += '\0';
        }
    }
    // A link of 0 ends the chain: there is no second IFD.
    Put32(tiff, 0);
    tiff += data;

    return InsertExif(jpeg, tiff);
}

bool AddExifThumbnail(const std::filesystem::path& jpeg, const std::string& thumbnail, bool motorola)
{
    const auto put16 = [motorola](std::string& out, uint16_t v) {
        if (motorola) {
            out += static_cast<char>(v >> 8);
            out += static_cast<char>(v & 0xFF);
        } else {
            Put16(out, v);
        }
    };
    // Big-endian puts the high half first, and put16 then orders the bytes within each half.
    const auto put32 = [motorola, put16](std::string& out, uint32_t v) {
        if (motorola) {
            put16(out, static_cast<uint16_t>(v >> 16));
            put16(out, static_cast<uint16_t>(v & 0xFFFF));
        } else {
            Put32(out, v);
        }
    };
    // Header, an empty first IFD, a second IFD with the thumbnail's offset and length, the bytes.
    std::string tiff = motorola ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put32(tiff, 8);
    put16(tiff, 0);
    // The empty first IFD takes 2 bytes of count and 4 of link from offset 8, so the second one
    // starts at 14.
    put32(tiff, 14);
    put16(tiff, 2);
    // The thumbnail follows the second IFD: 14 + 2 + 24 + 4 = 44.
    const uint32_t dataStart = 14 + 2 + 2 * 12 + 4;
    // Tag 0x0201 holds the thumbnail's offset and 0x0202 its length in bytes.
    for (const auto& [tag, value] : {std::pair<uint16_t, uint32_t>{0x0201, dataStart},
                                     std::pair<uint16_t, uint32_t>{0x0202, static_cast<uint32_t>(thumbnail.size())}}) {
        put16(tiff, tag);
        put16(tiff, 4);  // LONG
        put32(tiff, 1);
        put32(tiff, value);
    }
    put32(tiff, 0);
    tiff += thumbnail;

    // The 8 stands for the "Exif" identifier and the length field. The segment length has 16 bits,
    // so the largest thumbnail that fits is 65535 - 8 - 44 = 65483 bytes.
    if (tiff.size() + 8 > 0xFFFF) {
        ADD_FAILURE() << "a thumbnail of " << thumbnail.size() << " bytes does not fit an EXIF block";
        return false;
    }
    return InsertExif(jpeg, tiff);
}

// Crops the picture to its centre pixel, has it printed as text and reads the six hex digits after
// '#', so "#FF0000" gives 0xFF0000.
long MiddleColour(const std::filesystem::path& file)
{
    const CommandResult result =
        Run({"gm", "convert", file.string(), "-gravity", "center", "-crop", "1x1+0+0", "-depth", "8", "txt:-"});
    // "0,0: (255,  0,  0) #FF0000"
    const size_t hash = result.out.find('#');
    if (result.exitCode != 0 || hash == std::string::npos || hash + 7 > result.out.size())
        return -1;
    return std::stol(result.out.substr(hash + 1, 6), nullptr, 16);
}

PictureFacts IdentifyPicture(const std::filesystem::path& file)
{
    PictureFacts facts;
    const CommandResult result = Run({"gm", "identify", "-format", "%w %h %m", file.string()});
    if (result.exitCode != 0)
        return facts;
    std::istringstream in(result.out);
    in >> facts.width >> facts.height >> facts.format;
    // Output that parses only in part is dropped as a whole, so width 0 reliably marks failure.
    if (!in)
        facts = {};
    return facts;
}

} // namespace zorvan::test
