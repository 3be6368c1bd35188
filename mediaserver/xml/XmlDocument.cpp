/*
 * Both constructors hand their text to CXmlReader's, which parses at once.
 */
#include "mediaserver/xml/XmlDocument.h"

CXmlDocument::CXmlDocument() : CXmlReader({}) {}

CXmlDocument::CXmlDocument(std::string_view text) : CXmlReader(text) {}

CXmlDocument::~CXmlDocument() = default;
