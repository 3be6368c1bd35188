/*
 * Checks the key-file editor and the Exec helpers, mostly through tables of cases. Edits are
 * judged on the whole resulting text, so a changed byte anywhere fails the case. The Exec tests go
 * both ways: arguments quoted here must split back unchanged, and lines in the style of other
 * programs must split into the expected words and field-code flags.
 */
#include "platform/desktop/KeyFile.h"

#include <gtest/gtest.h>

using namespace platform::desktop;

namespace {

// An older entry of ours is left out of the copy, so a second run gives the same list. JoinList
// also ends the value in ";", which "vlc.desktop;mpv.desktop" did not have before. A missing key
// counts as an empty list and gives just our entry.
std::optional<std::string> Prepend(const std::optional<std::string>& old)
{
    std::vector<std::string> list{"ours.desktop"};
    for (auto& e : SplitList(old.value_or("")))
        if (e != "ours.desktop")
            list.push_back(e);
    return JoinList(list);
}

// Answers nullopt for a missing key too, so Update must then add neither a line nor a section.
std::optional<std::string> Drop(const std::optional<std::string>&) { return std::nullopt; }

// Editing one key keeps every other byte of a file that other programs wrote.
TEST(KeyFile, EditsOneKeyAndKeepsEveryOtherByte)
{
    const std::string big(1 << 20, 'x');
    struct Case {
        const char* name;
        std::string before;
        bool drop;   // remove the key instead of putting ours first
        std::string after;
    };
    // The edit runs once per line of the key: with duplicate sections a.desktop and b.desktop stay
    // in their own lines and are not merged. In the CR LF case the blanks around "=" go, because a
    // changed line is written anew, while its "\r" is kept.
    const Case cases[] = {
        {"empty file gets the section", "", false, "[Default Applications]\nvideo/x-matroska=ours.desktop;\n"},
        {"no final newline", "[Other]\na=b", false, "[Other]\na=b\n\n[Default Applications]\nvideo/x-matroska=ours.desktop;\n"},
        {"key added at the end of the section, before its blank lines",
         "# mine\n[Default Applications]\nimage/png=gimp.desktop\n\n[Added Associations]\nx=y\n", false,
         "# mine\n[Default Applications]\nimage/png=gimp.desktop\nvideo/x-matroska=ours.desktop;\n\n[Added Associations]\nx=y\n"},
        {"existing value keeps the others after ours",
         "[Default Applications]\r\nvideo/x-matroska = vlc.desktop;mpv.desktop\r\nodd line \x01\xff\r\n", false,
         "[Default Applications]\r\nvideo/x-matroska=ours.desktop;vlc.desktop;mpv.desktop;\r\nodd line \x01\xff\r\n"},
        {"duplicate sections: every line of the key changes",
         "[Default Applications]\nvideo/x-matroska=a.desktop\n[Default Applications]\nvideo/x-matroska=b.desktop;\n", false,
         "[Default Applications]\nvideo/x-matroska=ours.desktop;a.desktop;\n[Default Applications]\nvideo/x-matroska=ours.desktop;b.desktop;\n"},
        {"a megabyte line stays", "[Junk]\n" + big + "\n[Default Applications]\n", false,
         "[Junk]\n" + big + "\n[Default Applications]\nvideo/x-matroska=ours.desktop;\n"},
        {"removing leaves the rest", "[Default Applications]\na=b\nvideo/x-matroska=ours.desktop;\nc=d\n", true,
         "[Default Applications]\na=b\nc=d\n"},
        {"a key of another section is not ours", "[Added Associations]\nvideo/x-matroska=ours.desktop;\n", true,
         "[Added Associations]\nvideo/x-matroska=ours.desktop;\n"},
    };
    for (const Case& c : cases) {
        KeyFile file(c.before);
        // The result is compared as text only; the return value of Update has its own check in the
        // next test.
        file.Update("Default Applications", "video/x-matroska", c.drop ? Drop : Prepend);
        EXPECT_EQ(file.Text(), c.after) << c.name;
    }
}

TEST(KeyFile, ReadsTheFirstLineOfAKeyInAnyInstanceOfTheSection)
{
    // Section B appears three times with the values 2, 3 and 4, and the first one wins. The last
    // line has a key of bytes that are not valid UTF-8 and must not disturb the lookup.
    KeyFile file("[A]\nk=1\n[B]\nk=2\n[B]\n k = 3 \n[B]\nk=4\n\x80\x81=\n");
    EXPECT_EQ(file.Get("A", "k"), "1");
    EXPECT_EQ(file.Get("B", "k"), "2");
    EXPECT_EQ(file.Get("C", "k"), std::nullopt);
    KeyFile spaced("[B]\n k = 3 \n");
    EXPECT_EQ(spaced.Get("B", "k"), "3");
    // Unchanged edits write nothing back and report no change.
    KeyFile same("[B]\nk=ours.desktop;\n");
    EXPECT_FALSE(same.Update("B", "k", [](const auto& v) { return v; }));
}

TEST(KeyFile, ListsSplitAndJoin)
{
    // The empty entry between the two semicolons and the blank one at the end both vanish.
    EXPECT_EQ(SplitList(" a.desktop ;;b.desktop; "), (std::vector<std::string>{"a.desktop", "b.desktop"}));
    EXPECT_EQ(SplitList(""), std::vector<std::string>{});
    EXPECT_EQ(JoinList({"a", "b"}), "a;b;");
}

// An executable path of any bytes survives quoting into Exec and splitting back.
TEST(ExecLine, QuotedArgumentsSplitBackToTheSameBytes)
{
    const char* paths[] = {
        "/usr/bin/player", "/opt/my player/bin", "/a \"quoted\" name", "/dollar$HOME`x`", "/back\\slash",
        "/per%cent %f", "/new\nline\ttab", "/ü/ß",
    };
    for (const char* path : paths) {
        // The added %F is the one real field code. A path's own "%f" is written as "%%f" and must
        // come back as text, so the flags are false for the path and true for the second word.
        std::string exec = QuoteExecArgument(path) + " %F";
        std::vector<bool> codes;
        auto words = SplitExec(exec, &codes);
        ASSERT_TRUE(words) << exec;
        ASSERT_EQ(words->size(), 2u) << exec;
        EXPECT_EQ((*words)[0], path) << exec;
        EXPECT_EQ(codes, (std::vector<bool>{false, true})) << exec;
        EXPECT_EQ(exec.find('\n'), std::string::npos) << "a key file value is one line";
    }
}

TEST(ExecLine, OtherProgramsExecLines)
{
    struct Case {
        const char* exec;
        bool ok;
        std::vector<std::string> words;
        std::vector<bool> codes;
    };
    // In the fourth case unescaping turns \s into a leading space, which only separates, and four
    // backslashes into two. Outside quotes a backslash has no further meaning, so both stay in the
    // word. In the second case a code inside --file=%f marks the whole word.
    const Case cases[] = {
        {"vlc --started-from-file %U", true, {"vlc", "--started-from-file", "%U"}, {false, false, true}},
        {"env A=1 /usr/bin/x --file=%f", true, {"env", "A=1", "/usr/bin/x", "--file=%f"}, {false, false, false, true}},
        {"sh -c \"echo 100%%\"", true, {"sh", "-c", "echo 100%"}, {false, false, false}},
        {"\\s/odd\\\\\\\\path", true, {"/odd\\\\path"}, {false}},
        {"\"/never ended %f", false, {}, {}},
        {"", true, {}, {}},
        {"   ", true, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<bool> codes;
        auto words = SplitExec(c.exec, &codes);
        // This has to be an ASSERT, because words is dereferenced below and a failed split holds
        // no value.
        ASSERT_EQ(words.has_value(), c.ok) << c.exec;
        if (!c.ok)
            continue;
        EXPECT_EQ(*words, c.words) << c.exec;
        EXPECT_EQ(codes, c.codes) << c.exec;
    }
}

} // namespace
