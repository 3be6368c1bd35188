#pragma once
// CXmlDocument: the building face of the XML design (see XmlCore.h for the contract), which
// also reads: the DIDL-Lite writer adds elements and attributes, enters and leaves elements and
// takes the finished text; the network media browser parses DIDL-Lite replies with it.
//
// Building never fails on content: names are written as given, values are escaped.
#include "mediaserver/xml/XmlCore.h"

class CXmlDocument : protected CXmlCore {
public:
    // An empty document.
    CXmlDocument();
    // Parses `text` at once; a text that does not parse leaves a document without a root.
    explicit CXmlDocument(std::string_view text);
    ~CXmlDocument() override;

    // Parses `text`; an empty text resets to an empty document.
    using CXmlCore::SetDocument;
    using CXmlCore::GetDocument;
    using CXmlCore::GetDocumentLength16;
    using CXmlCore::AddElement;
    using CXmlCore::SetAttribute;
    using CXmlCore::EscapeText;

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
    using CXmlCore::CheckPositions;
};
