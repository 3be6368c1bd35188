/*
 * Cuts a command line into arguments in one pass from left to right, then turns each into a switch
 * or a plain value. Parse replaces the whole content, so a reference from GetAt does not outlive
 * the next Parse.
 */
#include "firewall/CmdLineArgList.h"

#include <stdexcept>

void CCmdLineArgList::Parse(const std::string& commandLine)
{
    RemoveAll();
    const std::string text = commandLine;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size())
            break;
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ' ') {
            if (text[pos] == '"') {
                const size_t closing = text.find('"', pos + 1);
                // Jumping past the closing quote keeps quoted blanks inside the argument: -port:"5
                // 0" x is cut into -port:"5 0" and x.
                pos = closing == std::string::npos ? text.size() : closing + 1;
            } else {
                ++pos;
            }
        }
        const std::string argument = text.substr(start, pos - start);

        auto arg = std::make_unique<CCmdLineArg>();
        // argument is not empty here, because start stands on a non-blank, so argument[0] exists.
        if (argument[0] == '/' || argument[0] == '-') {
            const size_t separator = argument.find_first_of("=:");
            if (separator != std::string::npos) {
                arg->SetName(argument.substr(1, separator - 1));
                arg->SetValue(argument.substr(separator + 1));
            } else {
                arg->SetName(argument.substr(1));
            }
        } else {
            arg->SetValue(argument);
        }
        m_args.push_back(std::move(arg));
    }
}

CCmdLineArg& CCmdLineArgList::GetAt(int index) const
{
    if (index < 0 || index >= GetCount())
        throw std::invalid_argument("CCmdLineArgList::GetAt: index out of range");
    return *m_args[static_cast<size_t>(index)];
}
