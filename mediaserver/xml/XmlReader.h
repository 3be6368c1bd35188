#pragma once
// CXmlReader: the reading face of the XML design (see XmlCore.h for the contract). It parses a
// text given at construction and walks it; the web lookups read service replies with it and
// the iTunes library reader reads the library file.
#include "mediaserver/xml/XmlCore.h"

class CXmlReader : protected CXmlCore {
public:
    explicit CXmlReader(std::string_view text);
    ~CXmlReader() override;

    // Parses `text`; an empty text resets to an empty document.
    using CXmlCore::SetDocument;
    using CXmlCore::HasRootElement;
    using CXmlCore::GetErrorText;
    using CXmlCore::FindElement;
    using CXmlCore::FindChildElement;
    using CXmlCore::EnterElement;
    using CXmlCore::LeaveElement;
    using CXmlCore::GetTagName;
    using CXmlCore::GetCurrentData;
    using CXmlCore::GetData;
    using CXmlCore::GetElementData;
    using CXmlCore::GetCurrentAttribute;
    using CXmlCore::GetAttribute;
    using CXmlCore::GetCurrentElement;
    using CXmlCore::GetCurrentParent;
    using CXmlCore::GetCurrentChild;
    using CXmlCore::UnescapeText;
    using CXmlCore::CheckPositions;
};
