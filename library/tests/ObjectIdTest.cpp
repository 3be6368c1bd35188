// Object-ID texts: parsing into fields and building the texts back.
#include <gtest/gtest.h>

#include "library/ObjectID.h"

namespace {

// Exercises the object-ID parser and the builders that turn its fields back into text, mostly
// through tables whose rows pair an input with the expected fields and rebuilt forms. A text goes
// in through the constructor with a flag saying whether a parent part is expected. The fields are
// compared first, then the texts built from them, so a row covers both directions. Further tests
// cover virtual containers, building from separate fields, variant prefixes, very long chains and
// the prefix map.
constexpr int32_t kRefused = -2;  // marks a text that must be refused

// One input with all that should come of it. Rows marked kRefused leave the later columns empty
// because they are not compared.
struct Case {
    const char* text;
    bool parentFlag;
    int32_t id;               // kRefused: Parse must fail
    int32_t kind;
    // Zero for a plain text. For a variant it is the wrapper's kind: 32768 plus the number for
    // bnx-00 to bnx-10, so bnx-03 gives 32771, while bnx-x3 gives 36867.
    int32_t outerKind;
    // A parent that is just "bnx-pn:0" is stored as "0", a longer chain stays as written, and "-1"
    // means there is none.
    const char* parent;
    const char* path;
    const char* rebuilt;      // BuildIDWithParent (with the flag) or BuildID (without)
    const char* shortForm;    // Format
};

// The flag changes the meaning of a short text: "bnx-fa:12" gives number 12 without it, but 0 with
// it, since no parent part follows. A prefix with nothing behind it gives -1. An unknown prefix,
// which includes one in capitals, falls back to the root container and is not refused.
const Case kCases[] = {
    // The root alias and bare numbers.
    {"0", true, 0, 64, 0, "-1", "", "bnx-pn:0:-1", "bnx-pn:0"},
    {"0", false, 0, 64, 0, "-1", "", "bnx-pn:0", "bnx-pn:0"},
    {"17", true, 17, 0, 0, "-1", "", "17", "17"},
    {"", true, 0, 64, 0, "-1", "", "bnx-pn:0:-1", "bnx-pn:0"},
    {"BNX-FA:12", true, 0, 64, 0, "-1", "", "bnx-pn:0:-1", "bnx-pn:0"},
    // Numbered kinds, with and without a parent.
    {"bnx-fa:12:bnx-pn:3:bnx-pn:0", true, 12, 1, 0, "bnx-pn:3:bnx-pn:0", "",
     "bnx-fa:12:bnx-pn:3:bnx-pn:0", "bnx-fa:12"},
    {"bnx-fa:12:bnx-pn:0", true, 12, 1, 0, "0", "", "bnx-fa:12:bnx-pn:0", "bnx-fa:12"},
    {"bnx-fa:12", false, 12, 1, 0, "-1", "", "bnx-fa:12", "bnx-fa:12"},
    {"bnx-fa:12", true, 0, 1, 0, "-1", "", "bnx-fa:0:-1", "bnx-fa:0"},
    {"bnx-fi:5:bnx-ps:4", true, 5, 2, 0, "bnx-ps:4", "", "bnx-fi:5:bnx-ps:4", "bnx-fi:5"},
    {"bnx-fv:8:bnx-pn:0", true, 8, 4, 0, "0", "", "bnx-fv:8:bnx-pn:0", "bnx-fv:8"},
    {"bnx-fd:9", false, 9, 8, 0, "-1", "", "bnx-fd:9", "bnx-fd:9"},
    {"bnx-fz:10", false, 10, 16, 0, "-1", "", "bnx-fz:10", "bnx-fz:10"},
    {"bnx-fo:11:bnx-pn:0", true, 11, 32, 0, "0", "", "bnx-fo:11:bnx-pn:0", "bnx-fo:11"},
    {"bnx-pn:5:bnx-pn:0", true, 5, 64, 0, "0", "", "bnx-pn:5:bnx-pn:0", "bnx-pn:5"},
    {"bnx-pn:5:", true, 5, 64, 0, "-1", "", "bnx-pn:5:-1", "bnx-pn:5"},
    {"bnx-pr:6:bnx-pn:1", true, 6, 128, 0, "bnx-pn:1", "", "bnx-pr:6:bnx-pn:1", "bnx-pr:6"},
    {"bnx-ps:", false, -1, 256, 0, "-1", "", "bnx-ps:-1", "bnx-ps:-1"},
    {"bnx-ps:", true, -1, 256, 0, "-1", "", "bnx-ps:-1:-1", "bnx-ps:-1"},
    {"bnx-ps:4:bnx-pn:0", true, 4, 256, 0, "0", "", "bnx-ps:4:bnx-pn:0", "bnx-ps:4"},
    {"bnx-pd:4:bnx-pn:1", true, 4, 4096, 0, "bnx-pn:1", "", "bnx-pd:4:bnx-pn:1", "bnx-pd:4"},
    // Path kinds: the path runs to the end and keeps its colons and its case.
    {"bnx-wf:7:/srv/Media", true, 7, 512, 0, "-1", "/srv/Media", "bnx-wf:7:/srv/Media", "bnx-wf:7"},
    {"bnx-wf:7:C:\\Media", true, 7, 512, 0, "-1", "C:\\Media", "bnx-wf:7:C:\\Media", "bnx-wf:7"},
    {"bnx-wc:3:/media/Sub:Dir", false, 3, 1024, 0, "-1", "/media/Sub:Dir", "bnx-wc:3:/media/Sub:Dir",
     "bnx-wc:3"},
    {"bnx-ff:-1:/x/Y.mp3", true, -1, 2048, 0, "-1", "/x/Y.mp3", "bnx-ff:-1:/x/Y.mp3", "bnx-ff:-1"},
    {"bnx-rf:-1:/music/a b.mp3", true, -1, 16384, 0, "-1", "/music/a b.mp3",
     "bnx-rf:-1:/music/a b.mp3", "bnx-rf:-1"},
    {"bnx-wf:7", true, 7, 512, 0, "-1", "", "bnx-wf:7:", "bnx-wf:7"},
    {"bnx-wf:", true, -1, 512, 0, "-1", "", "bnx-wf:-1:", "bnx-wf:-1"},
    // Variants: the fields are the inner object's.
    {"bnx-03:bnx-fi:5:bnx-pn:0", true, 5, 2, 32771, "0", "", "bnx-fi:5:bnx-pn:0", "bnx-fi:5"},
    {"bnx-00:bnx-fi:5", false, 5, 2, 32768, "-1", "", "bnx-fi:5", "bnx-fi:5"},
    {"bnx-10:bnx-fv:2:bnx-ps:9", true, 2, 4, 32778, "bnx-ps:9", "", "bnx-fv:2:bnx-ps:9", "bnx-fv:2"},
    {"bnx-x3:bnx-fi:9", false, 9, 2, 36867, "-1", "", "bnx-fi:9", "bnx-fi:9"},
    // Numbers at and beyond the 32-bit range.
    {"bnx-fa:2147483647", false, 2147483647, 1, 0, "-1", "", "bnx-fa:2147483647", "bnx-fa:2147483647"},
    {"bnx-fa:-2147483648", false, INT32_MIN, 1, 0, "-1", "", "bnx-fa:-2147483648", "bnx-fa:-2147483648"},
    {"bnx-fa:2147483648", false, kRefused, 0, 0, "", "", "", ""},
    {"bnx-fa:99999999999999999999", false, kRefused, 0, 0, "", "", "", ""},
    {"bnx-fa:99999999999999999999:bnx-pn:0", true, kRefused, 0, 0, "", "", "", ""},
    {"bnx-wf:99999999999:/a", true, kRefused, 0, 0, "", "", "", ""},
    {"99999999999", true, kRefused, 0, 0, "", "", "", ""},
    {"bnx-03:bnx-fi:4294967296", false, kRefused, 0, 0, "", "", "", ""},
};

TEST(ObjectId, ParsesEveryFormAndBuildsItBack)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" parent flag " + (c.parentFlag ? "set" : "clear"));
        CObjectID id(c.text, c.parentFlag);
        // A refused text must leave the number at -1 and the kind at 0, so nothing half parsed can
        // be taken for an object.
        if (c.id == kRefused) {
            EXPECT_FALSE(id.IsValid());
            EXPECT_EQ(id.m_lID, -1);
            EXPECT_EQ(id.m_lKind, 0);
            continue;
        }
        ASSERT_TRUE(id.IsValid());
        EXPECT_EQ(id.m_lID, c.id);
        EXPECT_EQ(id.m_lKind, c.kind);
        EXPECT_EQ(id.m_lOuterKind, c.outerKind);
        EXPECT_EQ(id.IsVariant(), c.outerKind != 0);
        EXPECT_EQ(id.m_strParent, c.parent);
        EXPECT_EQ(id.m_strPath, c.path);
        // With the flag set, the text with the parent is expected right after construction.
        // Without it the test calls BuildID before reading the plain text.
        if (c.parentFlag) {
            EXPECT_EQ(id.m_strIDWithParent, c.rebuilt);
        } else {
            id.BuildID();
            EXPECT_EQ(id.m_strID, c.rebuilt);
        }
        // The short form drops both parent and path: "bnx-wf:7:/srv/Media" becomes "bnx-wf:7".
        EXPECT_EQ(id.Format(), c.shortForm);
        if (c.outerKind != 0) {
            EXPECT_EQ(id.m_strVariant, c.text);
            // The variant text is rebuilt from the inner ID text exactly.
            CObjectID again(c.text, c.parentFlag);
            // A second object is parsed so that the result does not depend on the builder calls
            // already made on the first.
            EXPECT_EQ(again.FormatVariant(c.outerKind), c.text);
        }
    }
}

// The value is everything behind the prefix, further colons included, so "Rock & Roll:Live" stays
// whole. It may be empty, and the number is 0 because such a container is known by its value.
TEST(ObjectId, VirtualContainersKeepTheirValue)
{
    struct {
        const char* text;
        int32_t kind;
        const char* value;
    } cases[] = {{"bnx-x0:Abbey Road", 36864, "Abbey Road"},
                 {"bnx-x1:Rock & Roll:Live", 36865, "Rock & Roll:Live"},
                 {"bnx-x2:", 36866, ""}};
    for (const auto& c : cases) {
        CObjectID id(c.text, true);
        EXPECT_TRUE(id.m_bVirtual) << c.text;
        EXPECT_EQ(id.m_lKind, c.kind) << c.text;
        EXPECT_EQ(id.m_strVirtualValue, c.value) << c.text;
        EXPECT_EQ(id.m_lID, 0) << c.text;
    }
}

// The constructor that takes fields fills both texts itself. A parent of "0" is written out as
// "bnx-pn:0", an empty parent still leaves its colon, and kind 0 gives the bare number. With a
// path kind the path stands where the parent would, so both texts are equal. Such a kind may be
// combined with an item kind: 2048 | 1 still gets the prefix "bnx-ff:".
TEST(ObjectId, BuildsFromFields)
{
    struct {
        int32_t id, kind;
        const char* parent;
        const char* path;
        const char* plain;
        const char* withParent;
    } cases[] = {
        {5, 64, "0", "", "bnx-pn:5", "bnx-pn:5:bnx-pn:0"},
        {12, 1, "bnx-pn:7", "", "bnx-fa:12", "bnx-fa:12:bnx-pn:7"},
        {12, 1, "", "", "bnx-fa:12", "bnx-fa:12:"},
        {-1, 2048 | 1, "-1", "/a/B.mp3", "bnx-ff:-1:/a/B.mp3", "bnx-ff:-1:/a/B.mp3"},
        {-1, 16384 | 4, "-1", "/v/x.avi", "bnx-rf:-1:/v/x.avi", "bnx-rf:-1:/v/x.avi"},
        {3, 1024, "0", "/m/sub", "bnx-wc:3:/m/sub", "bnx-wc:3:/m/sub"},
        {9, 0, "0", "", "9", "9"},
    };
    for (const auto& c : cases) {
        CObjectID id(c.id, c.kind, c.parent, c.path);
        EXPECT_EQ(id.m_strID, c.plain);
        EXPECT_EQ(id.m_strIDWithParent, c.withParent);
        EXPECT_EQ(id.m_strParent, c.parent) << "the parent field itself is not rewritten";
    }
}

// Only wrapper kinds give a text. 36864 is a virtual container and 2 an ordinary item kind, so
// both return an empty string and not a wrong prefix.
TEST(ObjectId, FormatVariantOnlyForVariantKinds)
{
    CObjectID id("bnx-fi:5", false);
    EXPECT_EQ(id.FormatVariant(32769), "bnx-01:bnx-fi:5");
    EXPECT_EQ(id.FormatVariant(36867), "bnx-x3:bnx-fi:5");
    EXPECT_EQ(id.FormatVariant(36864), "");
    EXPECT_EQ(id.FormatVariant(2), "");
}

// Each wrapper adds seven characters, so the text is about 1.4 million long. A parser that called
// itself once per wrapper would need 200000 nested calls and could exhaust the stack.
TEST(ObjectId, LongVariantChainsParseWithoutRecursion)
{
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "bnx-0" + std::to_string(i % 10) + ":";
    text += "bnx-fa:1:bnx-pn:0";
    CObjectID id(text, true);
    ASSERT_TRUE(id.IsValid());
    EXPECT_EQ(id.m_lKind, 1);
    EXPECT_EQ(id.m_lID, 1);
    EXPECT_EQ(id.m_strParent, "0");
    // The chain mixes ten wrapper kinds, so the test asks only that one of them is reported and
    // leaves open which.
    EXPECT_NE(id.m_lOuterKind, 0);
    EXPECT_EQ(id.m_strVariant, text);
}

// The closing colon is part of the prefix, and the numbered wrappers end at bnx-10, so bnx-11 is
// unknown. An unknown prefix gives kind 0.
TEST(ObjectId, PrefixMapIsExactAndCaseSensitive)
{
    EXPECT_EQ(CObjectID::KindOfPrefix("bnx-fa:"), 1);
    EXPECT_EQ(CObjectID::KindOfPrefix("bnx-rf:"), 16384);
    EXPECT_EQ(CObjectID::KindOfPrefix("bnx-05:"), 32773);
    EXPECT_EQ(CObjectID::KindOfPrefix("Bnx-fa:"), 0);
    EXPECT_EQ(CObjectID::KindOfPrefix("bnx-fa"), 0);
    EXPECT_EQ(CObjectID::KindOfPrefix("bnx-11:"), 0);
    EXPECT_STREQ(CObjectID::PrefixOfKind(4096), "bnx-pd:");
    // 3 is two item kinds combined and has no prefix of its own. The result is a null pointer, so
    // callers must test it before making a string of it.
    EXPECT_EQ(CObjectID::PrefixOfKind(3), nullptr);
}

} // namespace
