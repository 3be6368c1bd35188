#pragma once
// What the media editor's two sources (the play road in DShowMediaEditor.cpp, the conversion
// road in DShowMediaEditorConv.cpp) share and nothing else includes: the names their log lines
// carry and the two reference helpers they use on graph faces.
#include "graphs/DShowMediaEditor.h"

#include "platform/com/Unknown.h"

namespace bnx::media_editor {

// Both sources log as the one editor, under the editor's category.
inline constexpr const char* kSource = "DShowMediaEditor";
inline constexpr int kCat = EDITOR_LOG_CATEGORY;

template <class T> void SafeRelease(T*& counted)
{
    if (counted) {
        counted->Release();
        counted = nullptr;
    }
}

// The graph faces the editor asks a filter for.
template <class I> platform::com::ComPtr<I> Query(platform::com::IUnknown* from)
{
    platform::com::ComPtr<I> out;
    if (from)
        from->QueryInterface(I::kIID, reinterpret_cast<void**>(&out));
    return out;
}

} // namespace bnx::media_editor
