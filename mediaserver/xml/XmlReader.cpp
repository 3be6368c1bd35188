/*
 * Construction parses the text and drops SetDocument's result; HasRootElement tells it.
 */
#include "mediaserver/xml/XmlReader.h"

CXmlReader::CXmlReader(std::string_view text)
{
    SetDocument(text);
}

CXmlReader::~CXmlReader() = default;
