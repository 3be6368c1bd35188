#pragma once
// The ID3v1 genre names with their extensions, as id3lib numbers them: 0 "Blues" to 147 "Synthpop".
#include <string>

// The name of genre `number`; empty outside 0..147.
std::string Id3v1GenreName(long long number);
