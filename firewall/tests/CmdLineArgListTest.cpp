#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/CmdLineArgList.h"

namespace {

using Args = std::vector<std::pair<std::string, std::string>>; // name, value

Args Parsed(const std::string& commandLine)
{
    CCmdLineArgList list;
    list.Parse(commandLine);
    Args args;
    for (int i = 0; i < list.GetCount(); ++i)
        args.emplace_back(list.GetAt(i).GetName(), list.GetAt(i).GetValue());
    return args;
}

struct Case {
    const char* commandLine;
    Args expected;
};

const Case kCases[] = {
    {"", {}},
    {"   ", {}},
    {"50000", {{"", "50000"}}},
    {"\"50000\"", {{"", "50000"}}},
    {"/port=50000", {{"port", "50000"}}},
    {"-port:50000", {{"port", "50000"}}},
    {"/port=\"50000\"", {{"port", "50000"}}},
    {"/port", {{"port", ""}}},
    {"-port", {{"port", ""}}},
    // Quotes group blanks; the value loses the surrounding pair.
    {"\"500 00\"", {{"", "500 00"}}},
    {"-port:\"5 0\" x", {{"port", "5 0"}, {"", "x"}}},
    {"ab\"c d\"e f", {{"", "ab\"c d\"e"}, {"", "f"}}},
    // An unclosed quote, also as the last character, runs to the end of the text.
    {"\"500 00", {{"", "500 00"}}},
    {"500 00\"", {{"", "500"}, {"", "00\""}}},
    {"x \"a b", {{"", "x"}, {"", "a b"}}},
    // Only blanks separate; runs of them make no empty arguments.
    {"  50000   /a=1  ", {{"", "50000"}, {"a", "1"}}},
    {"a\tb", {{"", "a\tb"}}},
    // The first '=' or ':' ends the name; the rest is the value.
    {"/a=b=c", {{"a", "b=c"}}},
    {"/a:b=c", {{"a", "b=c"}}},
    {"-=5", {{"", "5"}}},
    {"/", {{"", ""}}},
    {"-5", {{"5", ""}}},
    // Only a leading quote makes a trailing one go.
    {"\"\"", {{"", ""}}},
    {"\"", {{"", ""}}},
    {"50000\"x\"", {{"", "50000\"x\""}}},
    {"/p=a\"", {{"p", "a\""}}},
};

TEST(CmdLineArgList, ParsesByTheTable)
{
    for (const Case& c : kCases)
        EXPECT_EQ(c.expected, Parsed(c.commandLine)) << "command line: [" << c.commandLine << "]";
}

TEST(CmdLineArgList, ParseStartsAfreshAndGetAtChecksTheIndex)
{
    CCmdLineArgList list;
    list.Parse("a b c");
    ASSERT_EQ(3, list.GetCount());
    list.Parse("d");
    ASSERT_EQ(1, list.GetCount());
    EXPECT_EQ("d", list.GetAt(0).GetValue());
    EXPECT_THROW(list.GetAt(1), std::invalid_argument);
    EXPECT_THROW(list.GetAt(-1), std::invalid_argument);
    list.RemoveAll();
    EXPECT_EQ(0, list.GetCount());
    EXPECT_THROW(list.GetAt(0), std::invalid_argument);
}

TEST(CmdLineArg, SetValueDropsOneLeadingQuoteAndItsPartner)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"\"", ""}, {"\"\"", ""}, {"\"a\"", "a"}, {"\"a", "a"},
        {"a\"", "a\""}, {"\"\"a\"\"", "\"a\""}, {"a", "a"},
    };
    for (const auto& [text, expected] : cases) {
        CCmdLineArg arg;
        arg.SetValue(text);
        EXPECT_EQ(expected, arg.GetValue()) << "text: [" << text << "]";
    }
}

} // namespace
