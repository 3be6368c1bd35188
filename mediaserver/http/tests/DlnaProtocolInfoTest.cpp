// The protocolInfo of every kind of resource and the contentFeatures.dlna.org value derived from
// it: the texts that the DIDL-Lite writer announces and the HTTP server sends.
#include "mediaserver/http/DlnaProtocolInfo.h"

#include <gtest/gtest.h>

namespace {

// Each row goes through both functions in turn, the second one fed with what the first returned.
// Every kind of resource is therefore tested along the same path from the announced text to the
// header value, and a wrong protocolInfo usually shows up in both checks.
TEST(DlnaProtocolInfo, EveryResourceKindAndItsContentFeatures)
{
    struct Case {
        // Filled by position: the variant kind (0 for the item's own file), the content type, a
        // stored protocolInfo text, then the picture's width and height. Reordering those members
        // would change what the rows mean.
        dlna::Resource resource;
        const char* protocolInfo;
        // Empty when there is nothing to send as a header: the fourth field is "*", there is no
        // such field, or it holds a line break.
        const char* features;
    };
    // For an item's own file a stored text wins over the content type: "audio/mpeg" with a stored
    // L16 text announces L16. Without one the type decides, and for JPEG the size too: 400x300
    // gives JPEG_SM, 800x600 JPEG_MED and 3000x2000 JPEG_LRG. A rendering ignores both: kJpegSm of
    // a 3000x2000 picture is still JPEG_SM, with CI=1 in place of CI=0. The row with "\r\n" keeps
    // its protocolInfo unchanged but yields no features, because a line break in a header value
    // would begin another header.
    const Case cases[] = {
        // The item's own file, by content type (and picture size).
        {{0, "audio/mpeg", "", 0, 0},
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {{0, "video/mpeg", "", 0, 0}, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01",
         "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01"},
        {{0, "audio/x-ms-wma", "", 0, 0}, "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         "DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {{0, "audio/m4a", "", 0, 0},
         "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01", "DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01"},
        {{0, "video/mp4", "", 0, 0}, "http-get:*:video/mp4:DLNA.ORG_OP=01", "DLNA.ORG_OP=01"},
        {{0, "video/avi", "", 0, 0}, "http-get:*:video/avi:DLNA.ORG_OP=01", "DLNA.ORG_OP=01"},
        {{0, "image/jpeg", "", 400, 300}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {{0, "image/jpeg", "", 800, 600}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         "DLNA.ORG_PN=JPEG_MED;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {{0, "image/jpeg", "", 3000, 2000}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {{0, "image/png", "", 100, 100}, "http-get:*:image/png:*", ""},
        {{0, "video/quicktime", "", 0, 0}, "http-get:*:video/quicktime:*", ""},
        {{0, "", "", 0, 0}, "http-get:*::*", ""},
        // A stored text is the whole value, and its fourth field the header.
        {{0, "audio/mpeg", "http-get:*:audio/L16:DLNA.ORG_PN=LPCM", 0, 0}, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM",
         "DLNA.ORG_PN=LPCM"},
        {{0, "audio/mpeg", "http-get:*:audio/flac:*", 0, 0}, "http-get:*:audio/flac:*", ""},
        {{0, "audio/mpeg", "audio/mpeg", 0, 0}, "audio/mpeg", ""},
        {{0, "audio/mpeg", "http-get:*:audio/mpeg:A\r\nSet-Cookie: x", 0, 0},
         "http-get:*:audio/mpeg:A\r\nSet-Cookie: x", ""},
        // Renderings: converted content; the album art is the thumbnail-sized JPEG.
        {{dlna::kAlbumArt, "audio/mpeg", "", 0, 0},
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegTn, "", "", 0, 0}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegSm, "image/jpeg", "", 3000, 2000},
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegMed, "", "", 0, 0}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_MED;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegLrg, "", "", 0, 0}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegSmIco, "", "", 0, 0}, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_SM_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kJpegLrgIco, "", "", 0, 0},
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=JPEG_LRG_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kPngSmIco, "", "", 0, 0}, "http-get:*:image/png:DLNA.ORG_PN=PNG_SM_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=PNG_SM_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kPngLrgIco, "", "", 0, 0}, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=PNG_LRG_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {{dlna::kPngTn, "", "", 0, 0}, "http-get:*:image/png:DLNA.ORG_PN=PNG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
         "DLNA.ORG_PN=PNG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        // The console's JPEG form of another picture carries no DLNA fields.
        {{dlna::kJpegRendering, "image/png", "", 3000, 2000}, "http-get:*:image/jpeg:*", ""},
        // Kinds without a rendering.
        {{0x800A, "", "", 0, 0}, "", ""},
        {{0x9000, "", "", 0, 0}, "", ""},
    };
    for (const Case& c : cases) {
        const std::string protocolInfo = dlna::ResourceProtocolInfo(c.resource);
        // The kind is printed in hexadecimal, so 0x800A reads as 800a in a failure message and not
        // as 32778.
        EXPECT_EQ(protocolInfo, c.protocolInfo) << std::hex << c.resource.variantKind << " " << c.resource.mime;
        EXPECT_EQ(dlna::ContentFeatures(protocolInfo), c.features) << protocolInfo;
    }
}

// Tests the splitting alone, on literal texts, so that values with too few or too many fields can
// be tried without a resource that produces them.
TEST(DlnaProtocolInfo, FourthFieldOnlyWhenThereIsOne)
{
    struct Case {
        const char* protocolInfo;
        const char* features;
    };
    // The fourth field starts after the third colon and runs to the end, later colons included:
    // "a:b:c:d:e" gives "d:e". A field that is missing, empty or "*" gives an empty result, and so
    // does one with a trailing line feed, which is refused whole and not trimmed.
    const Case cases[] = {
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=01", "DLNA.ORG_OP=01"},
        {"http-get:*:audio/mpeg:*", ""},
        {"http-get:*:audio/mpeg:", ""},
        {"http-get:*:audio/mpeg", ""},
        {"", ""},
        {"a:b:c:d:e", "d:e"},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=01\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dlna::ContentFeatures(c.protocolInfo), c.features) << c.protocolInfo;
}

// A missing row does not mean that a kind has no protocolInfo. kAlbumArt and kJpegRendering have
// none, yet ResourceProtocolInfo gives both a text in the first test, so callers must not use the
// row lookup to decide whether a resource can be announced.
TEST(DlnaProtocolInfo, RenderingRowsExistOnlyForResKinds)
{
    // Relies on the kinds from kJpegTn to kPngTn being consecutive numbers. A kind added outside
    // that range is not reached by this loop, and a gap inside it fails the test.
    for (int32_t kind = dlna::kJpegTn; kind <= dlna::kPngTn; ++kind) {
        const dlna::VariantResource* row = dlna::FindVariantResource(kind);
        // ASSERT and not EXPECT, because the lines below dereference the row.
        ASSERT_NE(row, nullptr) << std::hex << kind;
        // Catches a lookup that returns a neighbour's row, which the null check would let through.
        EXPECT_EQ(row->kind, kind);
        // The expected text is built from the row's own profile, so the table and the generated
        // text cannot drift apart: profile PNG_TN must give
        // "DLNA.ORG_PN=PNG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1".
        EXPECT_EQ(dlna::ContentFeatures(dlna::VariantProtocolInfo(kind)),
                  std::string("DLNA.ORG_PN=") + row->profile + ";DLNA.ORG_OP=01;DLNA.ORG_CI=1");
    }
    // The braced list compiles only while its constants share the type of the literals, int.
    for (const int32_t kind : {dlna::kAlbumArt, 0x800A, dlna::kJpegRendering, 0}) {
        EXPECT_EQ(dlna::FindVariantResource(kind), nullptr) << std::hex << kind;
        EXPECT_EQ(dlna::VariantProtocolInfo(kind), "") << std::hex << kind;
    }
}

} // namespace
