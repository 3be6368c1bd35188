// Library entries, the result map and filling an item from an imported track.
#include <gtest/gtest.h>

#include "library/LibraryObject.h"

namespace {

// Pins down the in-memory side of library entries, with no database open: the values a fresh item
// or container starts with, how the ordered result map numbers what is added to it, and which item
// fields an imported track fills. The tests build their own objects and share no state, so their
// order does not matter. The map owns its entries, and the free functions that add, release or
// pick out an entry work on that one map.
TEST(LibraryEntries, NewMediaItemIsVisibleUnplayedWithoutThumbnail)
{
    CMediaItem item;
    EXPECT_TRUE(item.m_bVisible);
    EXPECT_EQ(item.m_lPlayCount, 0);
    EXPECT_EQ(item.m_lThumbnailID, -1);
    EXPECT_EQ(item.m_lAdditionalInfoID, -1);
    EXPECT_EQ(item.m_lRanking, 0);
    EXPECT_EQ(item.m_dFullDate, 0.0);
}

TEST(LibraryEntries, ContainersCarryTheirKindAndQueryDefaults)
{
    EXPECT_EQ(CPlaylistContainer().m_lKind, 64);
    EXPECT_EQ(CPlaylistFileContainer().m_lKind, 128);
    EXPECT_EQ(CSmartPlaylistContainer().m_lKind, 256);
    EXPECT_EQ(CWatchFolderContainer().m_lKind, 512);
    // The trailing argument sets the kind, so one class stands for 512 when it is left out and for
    // 1024 here.
    EXPECT_EQ(CWatchFolderContainer("", nullptr, "", "", "", 0, 5, 2, "", 1024).m_lKind, 1024);
    EXPECT_EQ(CDVDContainer().m_lKind, 4096);

    CSmartPlaylistContainer smart;
    EXPECT_EQ(smart.m_lParent, 0);
    EXPECT_EQ(smart.m_lAuthor, 5);
    EXPECT_TRUE(smart.m_bCombineAnd);
    EXPECT_EQ(CWatchFolderContainer().m_lTraverse, 2);
}

TEST(LibraryEntries, MapKeysFollowInsertionOrder)
{
    LibraryObjectMap map;
    // The three entries must get the keys 0, 1 and 2, in the order they are added.
    for (const char* title : {"a", "b", "c"})
        AddLibraryObject(map, std::make_unique<CMediaItem>("", nullptr, 1, title, "", "", 0, "", "",
                                                           "", "", "", 0, 0, 0, 0, 0, 0, "", 0, 0, 0));
    ASSERT_EQ(map.size(), 3u);
    int expectedKey = 0;
    for (const auto& [key, entry] : map) {
        EXPECT_EQ(key, expectedKey);
        EXPECT_EQ(entry->m_strTitle, std::string(1, char('a' + expectedKey)));
        ++expectedKey;
    }
    // Taking an entry out of the middle never makes the next one overwrite another.
    map.erase(1);
    // Keys 0 and 2 are left, so the size, 2, would be a key already in use. The new key has to be
    // one past the highest, 3.
    AddLibraryObject(map, std::make_unique<CPlaylistContainer>());
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.rbegin()->first, 3);

    // Releasing destroys the entries but keeps their slots, so code that walks the map afterwards
    // must expect null pointers.
    FreeLibraryObjects(map);
    EXPECT_EQ(map.size(), 3u) << "the map's keys stay";
    for (const auto& [key, entry] : map)
        EXPECT_EQ(entry, nullptr);
}

TEST(LibraryEntries, GetOnlyEntryNeedsExactlyOne)
{
    CLibraryObject* out = nullptr;
    LibraryObjectMap map;
    EXPECT_EQ(GetOnlyEntry(nullptr, &out), E_POINTER);
    EXPECT_EQ(GetOnlyEntry(&map, nullptr), E_POINTER);
    // An empty map fails in the same way as one with two entries, and the caller's pointer stays
    // null.
    EXPECT_EQ(GetOnlyEntry(&map, &out), E_UNEXPECTED);
    EXPECT_EQ(out, nullptr);

    AddLibraryObject(map, std::make_unique<CPlaylistContainer>("bnx-pn:4"));
    ASSERT_EQ(GetOnlyEntry(&map, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->m_strObjectID, "bnx-pn:4");

    // The first pointer still refers to the entry found above, so a fresh one is needed to show
    // that a failure hands nothing out.
    CLibraryObject* second = nullptr;
    AddLibraryObject(map, std::make_unique<CPlaylistContainer>("bnx-pn:5"));
    EXPECT_EQ(GetOnlyEntry(&map, &second), E_UNEXPECTED);
    EXPECT_EQ(second, nullptr);
}

TEST(LibraryEntries, MediaItemFillsFromTrackWithSixtyFourBitNumbers)
{
    sTrack track;
    track[sTrack::TrackID] = u"812";
    track[sTrack::Name] = u"Sunday Morning";
    // This is 5 * 2^30, more than 32 bits hold. Cut to 32 bits it would become 1073741824, which
    // is 1 GiB.
    track[sTrack::Size] = u"5368709120";          // 5 GiB
    track[sTrack::TotalTime] = u"10800000";
    track[sTrack::Location] = u"/Music/Velvet/01 Sunday Morning.m4a";
    track[sTrack::Artist] = u"The Velvet Underground";
    track[sTrack::Composer] = u"Reed";
    track[sTrack::Album] = u"VU & Nico";
    track[sTrack::Genre] = u"Rock";
    track[sTrack::TrackNumber] = u"1";
    track[sTrack::Year] = u"1967";
    track[sTrack::SampleRate] = u"44100";
    track[sTrack::BitRate] = u"256";
    track[sTrack::BPM] = u"84";
    track[sTrack::Grouping] = u"classic";
    track[sTrack::Comments] = u"mono mix";

    CMediaItem item;
    // Set before the call because the track has no play count. A fill that reset the whole item
    // would lose the 7.
    item.m_lPlayCount = 7;
    item.SetFromTrack(track);
    EXPECT_EQ(item.m_strObjectID, "812");
    EXPECT_EQ(item.m_llSize, 5368709120LL);
    EXPECT_EQ(item.m_llDuration, 10800000);
    EXPECT_EQ(item.m_strTitle, "Sunday Morning");
    EXPECT_EQ(item.m_strPath, "/Music/Velvet/01 Sunday Morning.m4a");
    EXPECT_EQ(item.m_strArtist, "The Velvet Underground");
    EXPECT_EQ(item.m_strComposer, "Reed");
    EXPECT_EQ(item.m_strAlbum, "VU & Nico");
    EXPECT_EQ(item.m_strGenre, "Rock");
    EXPECT_EQ(item.m_lTrack, 1);
    EXPECT_EQ(item.m_lYear, 1967);
    EXPECT_EQ(item.m_lSampleRate, 44100);
    EXPECT_EQ(item.m_lBitRate, 256);
    EXPECT_EQ(item.m_lBPM, 84);
    EXPECT_EQ(item.m_strKeyword, "classic");
    EXPECT_EQ(item.m_strComment, "mono mix");
    EXPECT_EQ(item.m_lPlayCount, 7) << "fields the track does not carry keep their values";

    // The same track gives a media item the ID 812, but a container keeps the ID it was built
    // with.
    CPlaylistContainer container("bnx-pn:3");
    container.SetFromTrack(track);
    EXPECT_EQ(container.m_strObjectID, "bnx-pn:3");
}

} // namespace
