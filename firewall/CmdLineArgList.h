#pragma once
// The arguments of a command line, in order. The list owns its arguments.
//
// Syntax: arguments are separated by blanks (' ' only); double quotes group blanks into
// one argument, and an unclosed quote runs to the end of the text. An argument starting
// with '/' or '-' is a switch: "/name=value", "-name:value" or "/name" (empty value).
// Anything else is a plain argument with an empty name. Values lose one pair of
// surrounding double quotes (see CCmdLineArg::SetValue).
#include <memory>
#include <string>
#include <vector>

#include "firewall/CmdLineArg.h"

class CCmdLineArgList {
public:
    CCmdLineArgList() = default;
    ~CCmdLineArgList() { RemoveAll(); }
    CCmdLineArgList(const CCmdLineArgList&) = delete;
    CCmdLineArgList& operator=(const CCmdLineArgList&) = delete;

    // Empties the list, then appends the arguments of `commandLine`.
    void Parse(const std::string& commandLine);
    int GetCount() const { return static_cast<int>(m_args.size()); }
    // The argument at `index`; throws std::invalid_argument outside 0..GetCount()-1.
    // The list keeps ownership.
    CCmdLineArg& GetAt(int index) const;
    void RemoveAll() { m_args.clear(); }

private:
    std::vector<std::unique_ptr<CCmdLineArg>> m_args;
};
