/*
 * Checks the source side of the engine model from the bottom up: single streams first, then files
 * that own streams, then inputs that gather files. The two helpers build the fixtures on the heap
 * and hand back plain pointers, while ownership goes to the file or the input they are added to.
 * The later tests rest on what the earlier ones establish, such as skipped streams being passed
 * over in lookups and an unset duration counting as 0.
 */
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcInput.h"
#include "engine/model/StreamInfo.h"

#include <gtest/gtest.h>

#include <memory>

using namespace bnx;

namespace {

// The file owns the stream and the pointer is only borrowed. The skip flag is written in both
// cases because a stream can start out skipped, and a skipped stream is not found by type.
CSrcStream* AddStream(CSrcFile& file, int32_t type, bool skip = false)
{
    CSrcStream* stream = file.AddStream(std::make_unique<CSrcStream>(type));
    stream->m_bSkip = skip ? 1 : 0;
    return stream;
}

// The callers pass the result straight to AddSrcFile and do not delete it themselves. Passing 0 or
// -1 as frameCount means the count is unknown, so that it has to be worked out from duration and
// rate.
CSrcFile* NewVideoFile(int64_t durationUs, int32_t rate, int32_t scale, int64_t frameCount)
{
    auto* file = new CSrcFile;
    file->m_llDuration = durationUs;
    CBasicVideoInfo* video = AddStream(*file, STREAM_TYPE_VIDEO)->GetVideoInfo();
    video->m_iRate = rate;
    video->m_iScale = scale;
    video->m_llFrameCount = frameCount;
    return file;
}

} // namespace

TEST(SrcStream, ConstructionAndTypes)
{
    // Without a type the stream has no description object and a transcode ratio of 0, where a
    // typed one starts at 100. It also starts skipped.
    CSrcStream plain;
    EXPECT_EQ(plain.GetHandleMode(), CSrcStream::STREAM_DECODE);
    EXPECT_EQ(plain.m_iStreamType, -1);
    EXPECT_EQ(plain.GetStreamInfo(), nullptr);
    EXPECT_EQ(plain.m_iID, -1);
    EXPECT_EQ(plain.m_bSkip, 1);
    EXPECT_EQ(plain.GetTranscodeRatio(), 0);
    EXPECT_EQ(plain.GetStreamSize(), 0);

    struct Case {
        int32_t type;
        bool hasInfo;
    };
    // Types 2 and 7 are accepted as stream types but get no description, so callers have to expect
    // a null from GetStreamInfo.
    static const Case kCases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, true}, {7, false}};
    for (const auto& c : kCases) {
        CSrcStream stream(c.type);
        EXPECT_EQ(stream.GetTranscodeRatio(), 100);
        EXPECT_EQ(stream.m_iStreamType, c.type);
        // An ASSERT rather than an EXPECT, because the next check dereferences the description.
        ASSERT_EQ(stream.GetStreamInfo() != nullptr, c.hasInfo) << "type " << c.type;
        if (c.hasInfo) {
            EXPECT_EQ(dynamic_cast<CBasicStreamInfo*>(stream.GetStreamInfo())->m_iStreamType, c.type);
        }
    }

    CSrcStream stream(STREAM_TYPE_VIDEO);
    // Changing the type replaces the description: the video accessor answers null afterwards and
    // the audio one has an object to give.
    stream.SetStreamType(STREAM_TYPE_AUDIO);
    EXPECT_EQ(stream.GetVideoInfo(), nullptr);
    ASSERT_NE(stream.GetAudioInfo(), nullptr);
}

TEST(SrcStream, IdsHaveNoDuplicates)
{
    CSrcStream stream;
    stream.AddId(0xE0);
    stream.AddId(0xC0);
    // Adding 0xE0 a second time leaves the list at two entries.
    stream.AddId(0xE0);
    EXPECT_EQ(stream.m_Ids.size(), 2u);
    EXPECT_TRUE(stream.HasId(0xC0));
    EXPECT_FALSE(stream.HasId(0xBD));
}

TEST(SrcStream, AssignmentCopiesIdentityAndDescription)
{
    CSrcStream from(STREAM_TYPE_VIDEO);
    from.m_iID = 3;
    from.m_uFlags = CSrcStream::FLAG_CREATED;
    from.m_szName = "Video";
    from.m_bSkip = 0;
    from.AddId(7);
    from.m_iDVDNumber = 2;
    from.m_iHandleMode = CSrcStream::STREAM_TRANSCODE;
    from.GetVideoInfo()->m_iWidth = 640;
    from.GetVideoInfo()->m_iRate = 25;

    // The target starts as audio on purpose, so the assignment has to swap its description for a
    // video one and not merely fill in fields.
    CSrcStream to(STREAM_TYPE_AUDIO);
    to = from;
    EXPECT_EQ(to.m_iID, 3);
    EXPECT_EQ(to.m_uFlags, CSrcStream::FLAG_CREATED);
    EXPECT_EQ(to.m_szName, "Video");
    EXPECT_EQ(to.m_bSkip, 0);
    EXPECT_TRUE(to.HasId(7));
    EXPECT_EQ(to.m_iStreamType, STREAM_TYPE_VIDEO);
    ASSERT_NE(to.GetVideoInfo(), nullptr);
    // The copy has a description of its own; sharing the pointer would let a change to one stream
    // show up in the other.
    EXPECT_NE(to.GetVideoInfo(), from.GetVideoInfo());
    EXPECT_EQ(to.GetVideoInfo()->m_iWidth, 640);
    EXPECT_EQ(to.GetVideoInfo()->m_iRate, 25);
    // What the conversion sets on a stream is not part of what the stream is.
    EXPECT_EQ(to.m_iDVDNumber, 0);
    EXPECT_EQ(to.GetHandleMode(), CSrcStream::STREAM_DECODE);

    // Text descriptions carry a data block of variable length beside their plain fields, and both
    // must survive the assignment. The target here starts with no type and no description at all.
    CSrcStream text(STREAM_TYPE_3GPPTEXT);
    auto* info = dynamic_cast<CBasicTextInfo*>(text.GetStreamInfo());
    const uint8_t blob[] = {9, 8, 7};
    ASSERT_TRUE(info->SetData(blob, 3));
    info->m_aiMatrix[0] = 5;
    CSrcStream textCopy;
    textCopy = text;
    auto* copied = dynamic_cast<CBasicTextInfo*>(textCopy.GetStreamInfo());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->GetDataSize(), 3u);
    EXPECT_EQ(copied->m_aiMatrix[0], 5);
}

TEST(SrcFile, StreamsLookupsAndDuration)
{
    CSrcFile file;
    EXPECT_EQ(file.GetDuration(), 0);   // not set yet: 0, not an overflowed product
    EXPECT_EQ(file.GetDurationUs(), 0);
    file.m_llDuration = 1500000;
    // GetDuration answers in 100-ns units: 1,500,000 us times 10 gives 15,000,000.
    EXPECT_EQ(file.GetDuration(), 15000000);
    file.m_llDuration = INT64_MAX / 2;   // no 100-ns value fits
    EXPECT_EQ(file.GetDuration(), 0);

    // The skipped stream goes in first, so a lookup that ignored the flag would return it instead
    // of the second audio stream. Access by index still reaches it.
    CSrcStream* skippedAudio = AddStream(file, STREAM_TYPE_AUDIO, true);
    CSrcStream* audio = AddStream(file, STREAM_TYPE_AUDIO);
    CSrcStream* video = AddStream(file, STREAM_TYPE_VIDEO);
    EXPECT_EQ(file.GetStreamCount(), 3);
    EXPECT_EQ(file.GetStream(0), skippedAudio);
    // With three streams the valid indexes are 0 to 2; anything outside answers null.
    EXPECT_EQ(file.GetStream(3), nullptr);
    EXPECT_EQ(file.GetStream(-1), nullptr);
    EXPECT_EQ(file.FindStream(STREAM_TYPE_AUDIO), audio);
    EXPECT_EQ(file.FindStream(STREAM_TYPE_VIDEO), video);
    EXPECT_EQ(file.FindStream(STREAM_TYPE_SUBPICTURE), nullptr);
}

TEST(SrcFile, MappedStreamsAndCreatedStreams)
{
    CSrcFile file;
    CSrcStream* video = AddStream(file, STREAM_TYPE_VIDEO);
    CSrcStream* audio = AddStream(file, STREAM_TYPE_AUDIO);
    // An engine may flag a stream of the file as made by itself; it stays the file's.
    audio->m_uFlags |= CSrcStream::FLAG_CREATED;

    file.MapStream(video);
    file.MapStream(audio);
    CSrcStream* created = file.AddMappedStream();
    // The file has streams 0 and 1, so the first created stream gets id 2 and the next one 3.
    EXPECT_EQ(created->m_iID, 2);
    EXPECT_EQ(created->m_iStreamType, -1);
    EXPECT_TRUE(created->m_uFlags & CSrcStream::FLAG_CREATED);
    file.MapStream(created);
    CSrcStream* second = file.AddMappedStream();
    EXPECT_EQ(second->m_iID, 3);

    EXPECT_TRUE(file.IsMappedStream(created));
    // AddMappedStream creates the stream but does not put it in the mapping; that takes a separate
    // MapStream call.
    EXPECT_FALSE(file.IsMappedStream(second));
    EXPECT_EQ(file.GetMappedStreamCount(), 3);
    EXPECT_EQ(file.GetMappedStream(1), audio);
    EXPECT_EQ(file.GetMappedStream(3), nullptr);
    EXPECT_EQ(file.FindMappedStreamByType(STREAM_TYPE_AUDIO), audio);

    // Set to a real stream beforehand, to show that an unsuccessful search clears the pointer. The
    // search looks for a stream that is to be transcoded, and at first both of the file's streams
    // are set to decode.
    CSrcStream* found = video;
    EXPECT_EQ(file.FindMappedStream(found), 0);
    EXPECT_EQ(found, nullptr);
    audio->m_iHandleMode = CSrcStream::STREAM_TRANSCODE;
    EXPECT_EQ(file.FindMappedStream(found), 1);
    EXPECT_EQ(found, audio);

    file.ClearMappedStreams();
    EXPECT_EQ(file.GetMappedStreamCount(), 0);
    // Clearing the mapping leaves the file's own two streams in place, including the audio stream
    // that carries FLAG_CREATED.
    EXPECT_EQ(file.GetStreamCount(), 2);
    EXPECT_EQ(file.GetStream(1)->m_iStreamType, STREAM_TYPE_AUDIO);
}

TEST(SrcInput, FrameCount)
{
    struct Case {
        int64_t durationUs;
        int32_t rate, scale;
        int64_t frameCount;
        int32_t expected;
    };
    // The first row works out as 10,000,000 us x 30000 / (1001 x 1,000,000) = 299.7, rounded to
    // 300. Rounding is to the nearest frame with halves going up, which the 2.25 and 2.5 rows pin
    // down.
    static const Case kCases[] = {
        {10000000, 30000, 1001, 0, 300},      // from duration x rate / scale
        {10000000, 30000, 1001, -1, 300},
        {90000, 25, 1, 0, 2},                 // 2.25 frames
        {100000, 25, 1, 0, 3},                // 2.5 frames
        {10000000, 25, 1, 123, 123},          // a known frame count wins
        {10000000, -1, 1, 0, -1},             // no rate
        {10000000, 0, 1, 0, -1},
        {10000000, 25, 0, 0, -1},             // no scale: no division by zero
        {DURATION_NOT_SET, 25, 1, 0, 0},      // no duration
        {INT64_MAX, 2000000000, 1, 0, INT32_MAX},   // far too many frames: no overflow on the way
    };
    for (const auto& c : kCases) {
        // A fresh input for each row, so that a file from an earlier row cannot be picked as the
        // main one.
        CSrcInput input;
        input.AddSrcFile(NewVideoFile(c.durationUs, c.rate, c.scale, c.frameCount));
        EXPECT_EQ(input.GetFrameCount(), c.expected)
            << c.durationUs << " us, " << c.rate << "/" << c.scale << ", count " << c.frameCount;
    }

    CSrcInput audioOnly;
    auto* file = new CSrcFile;
    AddStream(*file, STREAM_TYPE_AUDIO);
    audioOnly.AddSrcFile(file);
    EXPECT_EQ(audioOnly.GetFrameCount(), -1);
}

TEST(SrcInput, SelectedLengthDurationAndMainFile)
{
    CSrcInput input;
    EXPECT_EQ(input.GetDuration(), 0);
    EXPECT_EQ(input.GetMainSrcFile(), nullptr);

    auto* audioFile = new CSrcFile;
    audioFile->m_llDuration = 7000000;
    AddStream(*audioFile, STREAM_TYPE_AUDIO);
    input.AddSrcFile(audioFile);
    EXPECT_EQ(input.GetMainSrcFile(), audioFile);

    CSrcFile* videoFile = NewVideoFile(9000000, 25, 1, 0);
    input.AddSrcFile(videoFile);
    EXPECT_EQ(input.GetMainSrcFile(), videoFile);   // video wins over audio
    // Durations of several files are not added up: 7 s and 9 s give 9 s, not 16 s.
    EXPECT_EQ(input.GetDuration(), 9000000);
    EXPECT_EQ(input.GetSelectedLength(), 9000000);

    // The search goes beyond the main file and reports through the second argument which file
    // holds the stream.
    CSrcFile* found = nullptr;
    EXPECT_NE(input.FindStream(STREAM_TYPE_AUDIO, found), nullptr);
    EXPECT_EQ(found, audioFile);

    // Both ends of a range are included, so 0 to 99 and 200 to 299 are 100 frames each. Once
    // ranges exist, the selected length is their sum in frames and no longer the duration in
    // microseconds.
    input.m_FrameRanges.push_back({0, 0, 0, 99});
    input.m_FrameRanges.push_back({0, 0, 200, 299});
    EXPECT_EQ(input.GetSelectedLength(), 200);
}

TEST(SrcInput, DetachAllLeavesTheFilesToTheirOwner)
{
    // This file lives on the stack, so the input has to let go of it before the inner block ends
    // and the input is destroyed.
    CSrcFile kept;
    kept.m_llDuration = 5;
    {
        CSrcInput input;
        input.AddSrcFile(&kept);
        input.m_FrameRanges.push_back({});
        input.DetachAll();
        EXPECT_TRUE(input.GetSrcFiles().empty());
        EXPECT_TRUE(input.m_FrameRanges.empty());
    }
    EXPECT_EQ(kept.m_llDuration, 5);
    EXPECT_EQ(CSrcInput().m_llPosition, DURATION_NOT_SET);
}
