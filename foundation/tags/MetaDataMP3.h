#pragma once
// The ID3 reader (.mp3, and .rm for whatever ID3 tags it carries): id3lib's ID3v1, ID3v2, Lyrics3
// and MusicMatch tags, plus the MPEG stream's bit rate, sample rate and length.
//
// Two things id3lib cannot do are done through platform/tags instead:
//  - Debian's id3lib finds no frames in an ID3v2.4 tag; the same frames are then read with TagLib.
//  - id3lib writes past a 32-bit variable when it inflates a compressed frame on 64-bit systems,
//    and walks on past bytes that are no frame; a tag holding either (or an extended header,
//    which id3lib might measure differently) is never given to id3lib, and its frames are read
//    with TagLib.
// id3lib's own MPEG header reading misjudges files with a Xing/Info frame (wrong rate, length 0),
// so the stream facts come from libavformat, id3lib's header serving only where that finds none.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/tags/MetaData.h"

class ID3_Tag;

class CMetaDataMP3 : public CMetaData {
public:
    CMetaDataMP3();
    ~CMetaDataMP3() override;

    // S_OK when a tag or MPEG audio was found. E_FAIL, with an empty record, for a file that has
    // neither (missing, empty, not MPEG audio and untagged) or whose ID3v2 tag does not hold
    // together (sizes past the tag or the file, absurd inflated sizes).
    HRESULT ReadMetaData(const std::string& path) override;
    DurationUnit GetDurationUnit() const override { return DurationUnit::Seconds; }

    // The genre rule for a TCON text: genre id and genre name.
    struct Genre {
        std::string id;
        std::string name;
    };
    static Genre GenreFromTcon(const std::string& tcon);

private:
    std::string FrameText(int frameId, const char* v24Id) const;

    std::unique_ptr<ID3_Tag> m_pTag;
    std::optional<std::map<std::string, std::string>> m_v2Texts; // frames read with TagLib
};
