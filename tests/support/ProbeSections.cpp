/*
 * Splits compact probe text into one section per line, kept in order, an empty line included.
 */
#include "tests/support/ProbeSections.h"

#include <sstream>

namespace zorvan::test {

std::vector<ProbeSection> ProbeSections(const std::string& compactOutput)
{
    std::vector<ProbeSection> sections;
    std::istringstream lines(compactOutput);
    for (std::string line; std::getline(lines, line);) {
        ProbeSection section;
        std::istringstream parts(line);
        std::getline(parts, section.kind, '|');
        for (std::string part; std::getline(parts, part, '|');) {
            // Splits at the first equals sign: a=b=c stores b=c under a, and a later duplicate key
            // wins.
            const size_t eq = part.find('=');
            if (eq != std::string::npos)
                section.field[part.substr(0, eq)] = part.substr(eq + 1);
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

} // namespace zorvan::test
