/*
 * Serves two constant codec tables as spans over static arrays, so the views stay valid after
 * return and callers free nothing.
 */
#include "platform/realmedia/ProducerCodecs.h"

namespace platform::realmedia {

std::span<const ProducerAudioFlavor> ProducerAudioFlavors()
{
    // The flavor number restarts per codecName, so a row is identified by both: flavor 0 is in
    // "dnet" and "lpcJ".
    static constexpr ProducerAudioFlavor kFlavors[] = {
        {"dnet", "AC-3 Audio", 0, 48000, 3, 192000},
        {"dnet", "AC-3 Audio", 1, 48000, 3, 128000},
        {"dnet", "AC-3 Audio", 2, 44100, 3, 128000},
        {"dnet", "AC-3 Audio", 3, 44100, 3, 96000},
        {"dnet", "AC-3 Audio", 4, 48000, 4, 64000},
        {"lpcJ", "RealAudio 1.0 (14.4 Kbps)", 0, 8000, 4, 8000},
    };
    return kFlavors;
}

std::span<const ProducerVideoCodec> ProducerVideoCodecs()
{
    static constexpr ProducerVideoCodec kCodecs[] = {
        {"rv10", "RealVideo 1.0"},
        {"rv20", "RealVideo G2"},
    };
    return kCodecs;
}

} // namespace platform::realmedia
