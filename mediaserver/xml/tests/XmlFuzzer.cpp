// libFuzzer target: parses arbitrary bytes, walks every element the way the readers do, then
// builds on the parsed document. Any crash, sanitizer report or record that no longer agrees
// with the text is a finding.
#include "mediaserver/xml/XmlDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Depth-first over every element with FindElement / EnterElement / LeaveElement only.
void WalkAll(CXmlDocument& doc)
{
    int depth = 0;
    bool found = doc.FindElement();
    for (;;) {
        if (found) {
            (void)doc.GetTagName();
            (void)doc.GetData();
            (void)doc.GetAttribute("id");
            Check(doc.EnterElement());
            ++depth;
            found = doc.FindElement();
            continue;
        }
        if (depth == 0)
            return;
        Check(doc.LeaveElement());
        --depth;
        found = doc.FindElement();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CXmlDocument doc(text);
    Check(doc.CheckPositions());
    WalkAll(doc);

    if (!doc.HasRootElement())
        return 0;
    // Build on what was parsed: an attribute on the root, elements before, after and inside.
    const std::string value(text.substr(0, 16));
    Check(doc.GetTagName() == doc.GetTagName(doc.GetCurrentElement()) && doc.GetCurrentParent() == 0);  // the walk ends on the root
    (void)doc.SetAttribute(doc.GetCurrentElement(), "z", value);  // refused for a value that crosses the tag
    Check(doc.AddElement("c", value, false, true));
    Check(doc.AddElement("d", "", true, true));
    Check(doc.EnterElement());
    if (doc.FindElement())
        Check(doc.AddElement("e", value));
    Check(doc.CheckPositions());
    return 0;
}
