#include "mediaserver/xml/XmlDocument.h"

CXmlDocument::CXmlDocument()
{
    SetDocument({});
}

CXmlDocument::CXmlDocument(std::string_view text)
{
    SetDocument(text);
}

CXmlDocument::~CXmlDocument() = default;
