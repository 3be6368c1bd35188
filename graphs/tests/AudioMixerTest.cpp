// The volume fallback over a stand-in card (what the answers and raw values are), and over the
// machine's own ALSA mixer (no card: the "no driver" answer).
#include "graphs/DShowMediaEditor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

namespace {

using bnx::CAudioMixer;

// The card's state lives outside the mixer because CAudioMixer takes ownership of the FakeMixer;
// the test keeps the card and reads it after the calls. The defaults describe a card that opens,
// has both lines and a range of 0 to 87, so a case changes only what it is about.
struct FakeCard {
    int openResult = 0;
    std::set<std::string> elements{"Master", "PCM"};
    long low = 0, high = 87;
    int setResult = 0;
    int opens = 0;
    std::string chosen;
    // -1 means that no write arrived. Cases that must stop before the write expect it to stay -1.
    long lastSet = -1;
};

class FakeMixer final : public platform::dshow::SystemMixer {
public:
    explicit FakeMixer(FakeCard& card) : m_card(card) {}
    int Open() override
    {
        // Counted before the result is known, so a failed open counts as well.
        ++m_card.opens;
        return m_card.openResult;
    }
    bool SelectPlaybackVolume(const std::string& name) override
    {
        if (!m_card.elements.count(name))
            return false;
        // Recorded only for a name the card has, so an empty string afterwards means that no line
        // was accepted.
        m_card.chosen = name;
        return true;
    }
    bool VolumeRange(long* min, long* max) override
    {
        *min = m_card.low;
        *max = m_card.high;
        return true;
    }
    int SetVolumeAll(long value) override
    {
        // The value is kept even when the write then reports an error. That is why "a failing
        // write" expects raw 0 and not -1: 100 * 87 / 65535 is 0.13, which rounds to 0.
        m_card.lastSet = value;
        return m_card.setResult;
    }

private:
    FakeCard& m_card;
};

TEST(AudioMixer, SetsTheMasterElseThePcmLineAcrossItsRange)
{
    struct Case {
        const char* what;
        void (*setUp)(FakeCard&);
        uint32_t value;
        uint32_t answer;
        const char* line;
        long raw;
    };
    // The raw value scales 0..65535 onto the card's range: 32768 * 87 / 65535 is 43.5007, so
    // rounding gives 44 where truncation would give 43. 70000 is held at the top, 87. The reversed
    // range fails after the line was chosen, hence "Master" with no write.
    const Case cases[] = {
        {"full volume", [](FakeCard&) {}, 65535, CAudioMixer::MMSYSERR_NOERROR, "Master", 87},
        {"silence", [](FakeCard&) {}, 0, CAudioMixer::MMSYSERR_NOERROR, "Master", 0},
        {"half, rounded", [](FakeCard&) {}, 32768, CAudioMixer::MMSYSERR_NOERROR, "Master", 44},
        {"past the top", [](FakeCard&) {}, 70000, CAudioMixer::MMSYSERR_NOERROR, "Master", 87},
        {"a range that does not start at 0", [](FakeCard& c) { c.low = -10239, c.high = 400; }, 65535,
         CAudioMixer::MMSYSERR_NOERROR, "Master", 400},
        {"only PCM", [](FakeCard& c) { c.elements = {"PCM", "Headphone"}; }, 65535, CAudioMixer::MMSYSERR_NOERROR, "PCM",
         87},
        {"no card", [](FakeCard& c) { c.openResult = -ENODEV; }, 100, CAudioMixer::MMSYSERR_NODRIVER, "", -1},
        {"a mixer that cannot be opened", [](FakeCard& c) { c.openResult = -EACCES; }, 100, CAudioMixer::MMSYSERR_ERROR,
         "", -1},
        {"no playback line", [](FakeCard& c) { c.elements = {"Capture"}; }, 100, CAudioMixer::MIXERR_INVALLINE, "", -1},
        {"a reversed range", [](FakeCard& c) { c.low = 5, c.high = 1; }, 100, CAudioMixer::MIXERR_INVALCONTROL, "Master",
         -1},
        {"a failing write", [](FakeCard& c) { c.setResult = -EIO; }, 100, CAudioMixer::MMSYSERR_ERROR, "Master", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCard card;
        c.setUp(card);
        CAudioMixer mixer(std::make_unique<FakeMixer>(card));
        EXPECT_EQ(mixer.SetSpeakersVolume(c.value), c.answer) << CAudioMixer::ResultText(c.answer);
        EXPECT_EQ(card.chosen, c.line);
        EXPECT_EQ(card.lastSet, c.raw);
    }
}

TEST(AudioMixer, OpensOnceAndTriesAgainAfterAFailedOpen)
{
    FakeCard card;
    card.openResult = -ENODEV;
    CAudioMixer mixer(std::make_unique<FakeMixer>(card));
    EXPECT_EQ(mixer.SetSpeakersVolume(1), CAudioMixer::MMSYSERR_NODRIVER);
    card.openResult = 0;   // a card appeared
    EXPECT_EQ(mixer.SetSpeakersVolume(65535), CAudioMixer::MMSYSERR_NOERROR);
    EXPECT_EQ(mixer.SetSpeakersVolume(0), CAudioMixer::MMSYSERR_NOERROR);
    // Three calls but two opens: the failed one and the retry. The third call uses the mixer that
    // is already open.
    EXPECT_EQ(card.opens, 2);
    EXPECT_EQ(card.lastSet, 0);
}

TEST(AudioMixer, TheMachinesOwnMixerAnswersWhetherItHasACard)
{
    // Without an injected mixer the answer depends on the machine, so the expectation is chosen
    // below from what the system reports.
    CAudioMixer mixer;
    const uint32_t answer = mixer.SetSpeakersVolume(65535);
    // ALSA lists its cards in /proc/asound/cards; without the folder there is none.
    if (!std::filesystem::exists("/proc/asound/cards")) {
        EXPECT_EQ(answer, CAudioMixer::MMSYSERR_NODRIVER) << CAudioMixer::ResultText(answer);
        return;
    }
    // A card (the dummy or loopback driver on a test machine) has a line, or says it has none.
    EXPECT_TRUE(answer == CAudioMixer::MMSYSERR_NOERROR || answer == CAudioMixer::MIXERR_INVALLINE)
        << answer << ": " << CAudioMixer::ResultText(answer);
}

} // namespace
