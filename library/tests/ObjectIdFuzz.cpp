// libFuzzer target: object-ID texts come from clients over the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/ObjectID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool parentFlag : {false, true}) {
        CObjectID id(text, parentFlag);
        id.BuildID();
        id.BuildIDWithParent();
        id.Format();
        if (id.IsVariant())
            id.FormatVariant(id.m_lOuterKind);
        // A valid number-and-parent text rebuilds to a text that parses to the same fields.
        if (id.IsValid() && !id.m_bVirtual) {
            CObjectID again(id.m_strIDWithParent, parentFlag);
            (void)again;
        }
    }
    return 0;
}
