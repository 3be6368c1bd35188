/*
 * Converts text between UTF-16 and a code page through the platform functions and keeps each
 * result in a deque owned by the converter.
 */
#include "library/StringConverter.h"

#include "platform/win/CodePage.h"

const char* CStringConverter::ToMultiByte(std::u16string_view text, uint32_t codePage, int* length)
{
    auto converted = text.empty() ? std::nullopt : platform::win::WideToMultiByte(text, codePage);
    if (!converted || converted->empty()) {
        // A new empty entry gives the caller a pointer of its own; LastLength keeps the value of
        // the conversion before.
        m_MultiByte.emplace_back();
        return m_MultiByte.back().c_str();
    }
    // The terminator counts: abc gives 4.
    m_nLastLength = static_cast<int>(converted->size()) + 1;
    if (length)
        *length = m_nLastLength;
    m_MultiByte.push_back(std::move(*converted));
    return m_MultiByte.back().c_str();
}

const char16_t* CStringConverter::ToWide(std::string_view text, uint32_t codePage, int* length)
{
    auto converted = text.empty() ? std::nullopt : platform::win::MultiByteToWide(text, codePage);
    if (!converted || converted->empty()) {
        m_Wide.emplace_back();
        return m_Wide.back().c_str();
    }
    m_nLastLength = static_cast<int>(converted->size()) + 1;
    if (length)
        *length = m_nLastLength;
    m_Wide.push_back(std::move(*converted));
    return m_Wide.back().c_str();
}
