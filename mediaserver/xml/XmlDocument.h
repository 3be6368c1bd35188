#pragma once
// CXmlDocument: the building face of the XML design (see XmlCore.h for the contract), which
// also reads (it is a CXmlReader): the DIDL-Lite writer adds elements and attributes, enters and
// leaves elements and takes the finished text; the network media browser parses DIDL-Lite
// replies with it.
//
// Building never fails on content: names are written as given, values are escaped.
#include "mediaserver/xml/XmlReader.h"

class CXmlDocument : public CXmlReader {
public:
    // An empty document.
    CXmlDocument();
    // Parses `text` at once; a text that does not parse leaves a document without a root.
    explicit CXmlDocument(std::string_view text);
    ~CXmlDocument() override;

    using CXmlCore::GetDocument;
    using CXmlCore::GetDocumentLength16;
    using CXmlCore::AddElement;
    using CXmlCore::SetAttribute;
    using CXmlCore::EscapeText;
};
