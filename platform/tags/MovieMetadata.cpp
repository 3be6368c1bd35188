/*
 * Opens a movie through TagLib, finds its atom tree and turns two metadata places into one flat
 * list of keys and raw bytes. Each entry's body is read whole by AtomBody, which bounds it first,
 * and then cut down to its value by FirstDataValue or ClassicUserDataValue. An entry that fails
 * either step is dropped and the walk goes on, so a movie without usable metadata gives an empty
 * list, not nullopt.
 */
#include "platform/tags/MovieMetadata.h"

#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>

namespace platform::tags {

namespace {

constexpr size_t kAtomHeader = 8;

uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t KeyOf(const TagLib::ByteVector& name)
{
    // The guard keeps BigEndian32 from reading past a short name; such a name gets key 0.
    if (name.size() != 4)
        return 0;
    return BigEndian32(reinterpret_cast<const uint8_t*>(name.data()));
}

// The bytes of an atom without its header; nullopt when they do not lie inside the file.
std::optional<std::vector<uint8_t>> AtomBody(TagLib::MP4::File& file, const TagLib::MP4::Atom& atom)
{
    const long fileLength = file.length();
    // The offset is checked against the file length before the subtraction, so the remaining
    // length cannot be negative, and no sum of offset and length is formed that could overflow.
    if (atom.offset < 0 || atom.length < static_cast<long>(kAtomHeader) || atom.offset > fileLength
        || atom.length > fileLength - atom.offset
        || static_cast<size_t>(atom.length) - kAtomHeader > kMaxMovieMetaItem)
        return std::nullopt;
    file.seek(atom.offset + static_cast<long>(kAtomHeader));
    const TagLib::ByteVector bytes = file.readBlock(static_cast<size_t>(atom.length) - kAtomHeader);
    // A short read would leave a body smaller than its atom claims, so it counts as a failure.
    if (bytes.size() != static_cast<unsigned>(atom.length) - kAtomHeader)
        return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The value of the first "data" atom inside an item: after size, name, type and locale.
std::optional<std::vector<uint8_t>> FirstDataValue(const std::vector<uint8_t>& body)
{
    size_t pos = 0;
    while (body.size() - pos >= kAtomHeader) {
        const uint32_t size = BigEndian32(body.data() + pos);
        // A size under 8 would stop the walk from advancing, and one beyond the rest would make
        // the unsigned subtraction in the loop condition wrap.
        if (size < kAtomHeader || size > body.size() - pos)
            return std::nullopt;
        if (BigEndian32(body.data() + pos + 4) == FourCC("data")) {
            if (size < kAtomHeader + 8)
                return std::nullopt;
            // An atom of size 20 at position 0 yields bytes 16 to 19, a four-byte value; size 16
            // yields an empty value.
            return std::vector<uint8_t>(body.begin() + static_cast<long>(pos + kAtomHeader + 8),
                                        body.begin() + static_cast<long>(pos + size));
        }
        pos += size;
    }
    return std::nullopt;
}

// A classic user-data text: 16-bit length, 16-bit language, then the text. Some writers put an
// iTunes-style "data" atom there instead.
std::optional<std::vector<uint8_t>> ClassicUserDataValue(const std::vector<uint8_t>& body)
{
    if (body.size() >= kAtomHeader && BigEndian32(body.data() + 4) == FourCC("data"))
        return FirstDataValue(body);
    if (body.size() < 4)
        return std::nullopt;
    const size_t length = (size_t(body[0]) << 8) | body[1];
    // The length counts the text alone: bytes 00 05 need a body of at least 9 bytes. Anything
    // after the text is ignored.
    if (length > body.size() - 4)
        return std::nullopt;
    return std::vector<uint8_t>(body.begin() + 4, body.begin() + 4 + static_cast<long>(length));
}

} // namespace

std::optional<std::vector<MovieMetaItem>> ReadMovieMetadata(const std::filesystem::path& file)
{
    TagLib::MP4::File movie(file.c_str(), false);
    if (!movie.isValid())
        return std::nullopt;
    TagLib::MP4::Atoms atoms(&movie);
    if (!atoms.find("moov"))
        return std::nullopt;

    std::vector<MovieMetaItem> items;
    if (TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst")) {
        for (const TagLib::MP4::Atom* item : ilst->children) {
            const auto body = AtomBody(movie, *item);
            if (!body)
                continue;
            if (auto value = FirstDataValue(*body))
                items.push_back({KeyOf(item->name), std::move(*value)});
        }
    }
    if (TagLib::MP4::Atom* udta = atoms.find("moov", "udta")) {
        for (const TagLib::MP4::Atom* entry : udta->children) {
            // The cast matters where char is signed, since 0xA9 would otherwise compare as a
            // negative number. The test also passes over the meta atom, whose items were taken
            // above.
            if (entry->name.size() != 4 || static_cast<uint8_t>(entry->name[0]) != 0xA9)
                continue;
            const auto body = AtomBody(movie, *entry);
            if (!body)
                continue;
            if (auto value = ClassicUserDataValue(*body))
                items.push_back({KeyOf(entry->name), std::move(*value)});
        }
    }
    return items;
}

} // namespace platform::tags
