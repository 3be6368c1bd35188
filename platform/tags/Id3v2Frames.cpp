/*
 * Turns the ID3v2 frames of an MPEG file into a map from frame id to UTF-8 text.
 * ReadId3v2FrameTexts walks TagLib's frame list in order and lets FrameText pick the text
 * according to each frame's class.
 */
#include "platform/tags/Id3v2Frames.h"

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>

namespace platform::tags {

namespace {

// The order of the casts matters: TagLib derives the user text and user URL frames from the plain
// ones, so the derived class is tried first. Otherwise TXXX would yield its description instead of
// its value.
std::string FrameText(const TagLib::ID3v2::Frame* frame)
{
    using namespace TagLib::ID3v2;
    if (auto* user = dynamic_cast<const UserTextIdentificationFrame*>(frame)) {
        const TagLib::StringList fields = user->fieldList(); // description, then the values
        return fields.size() > 1 ? fields[1].to8Bit(true) : std::string();
    }
    if (auto* text = dynamic_cast<const TextIdentificationFrame*>(frame)) {
        const TagLib::StringList fields = text->fieldList();
        return fields.isEmpty() ? std::string() : fields.front().to8Bit(true);
    }
    if (auto* comment = dynamic_cast<const CommentsFrame*>(frame))
        return comment->text().to8Bit(true);
    if (auto* lyrics = dynamic_cast<const UnsynchronizedLyricsFrame*>(frame))
        return lyrics->text().to8Bit(true);
    if (auto* userUrl = dynamic_cast<const UserUrlLinkFrame*>(frame))
        return userUrl->url().to8Bit(true);
    if (auto* url = dynamic_cast<const UrlLinkFrame*>(frame))
        return url->url().to8Bit(true);
    return frame->toString().to8Bit(true);
}

} // namespace

std::optional<std::map<std::string, std::string>> ReadId3v2FrameTexts(
    const std::filesystem::path& file)
{
    // The false skips reading the audio properties, which are not needed here.
    TagLib::MPEG::File mpeg(file.c_str(), false);
    if (!mpeg.isValid() || !mpeg.hasID3v2Tag())
        return std::nullopt;
    std::map<std::string, std::string> texts;
    for (const TagLib::ID3v2::Frame* frame : mpeg.ID3v2Tag()->frameList()) {
        const TagLib::ByteVector id = frame->frameID();
        // try_emplace keeps the first frame of an id and ignores later ones. The id gets an
        // explicit length because a ByteVector need not end in a zero.
        texts.try_emplace(std::string(id.data(), id.size()), FrameText(frame));
    }
    return texts;
}

} // namespace platform::tags
