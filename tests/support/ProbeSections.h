#pragma once

#include <map>
#include <string>
#include <vector>

namespace zorvan::test {

// One line of ffprobe's "-of compact" output, "kind|key=value|...", as its kind ("stream",
// "frame", "packet", "format") and its fields.
struct ProbeSection {
    std::string kind;
    std::map<std::string, std::string> field;
};
std::vector<ProbeSection> ProbeSections(const std::string& compactOutput);

} // namespace zorvan::test
