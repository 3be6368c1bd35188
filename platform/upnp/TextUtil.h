#pragma once
// Small text helpers of the host: trimming, numbers, XML escaping. Internal to platform/upnp.
#include "platform/win/CodePage.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::upnp {

using platform::win::AsciiLower;
using platform::win::EqualsNoCase;

// Without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view text);
// A non-negative decimal number (digits only, no sign, no blanks) that fits a long.
bool ParseDecimal(std::string_view text, long& value);
// Text for element content and attribute values: & < > " ' escaped.
std::string XmlEscape(std::string_view text);
// The same, appended to `out`.
void AppendXmlEscaped(std::string& out, std::string_view text);
// Element content only (never an attribute value): "&" and "<" escaped, and ">" where it
// closes "]]>"; quotes and other ">" kept. Appended to `out`.
void AppendXmlTextEscaped(std::string& out, std::string_view text);

} // namespace platform::upnp

namespace platform::upnp {
// A new random UUID in lower-case text form, without "uuid:".
std::string NewUuid();
} // namespace platform::upnp
