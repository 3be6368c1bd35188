#pragma once
// The stand-in producer's encoding job and its parts (ProducerInterfaces.h), encoding through
// FFmpeg into libavformat's rm muxer.
//
// Contract
// - The job factory makes the job, the sample allocator and the log system by create, and the
//   output profile, file destination, media-sink input, audience and audience streams by build
//   from a property bag (BuildJobPart).
// - StartEncoding checks the job (a profile with a file destination and an audience with one
//   video stream, "rv10" or "rv20", and at most one audio stream, "dnet" or "lpcJ" with a flavor
//   the library offers; an input whose pins have their formats) and sends "started"
//   synchronously. Samples are encoded on the thread that writes them; once every pin in use
//   has had its end-of-stream sample the pass ends: with "enableTwoPass" the first pass only
//   analyses the video (the encoder's pass-1 statistics go to a 0700 folder of the user's) and
//   ends with "pass ended"; the last pass finishes the file and sends the output file's name
//   and "finished".
// - The file is written under a unique temporary name in the destination's folder and renamed
//   into place when the job finishes; a job released before that removes what it wrote.
// - Pictures are scaled to the size the codec can encode (rv10: multiples of 16, rv20:
//   multiples of 4); audio is resampled to the flavor's rate and channels.
// - A failure of the encoder or the destination is logged to the log observers with code
//   0xFF00 or 0xFF02; the job then takes no more samples.
#include "platform/realmedia/ProducerInterfaces.h"

namespace platform::realmedia {

HRESULT CreateEncodingJob(IUnknown** object);
HRESULT CreateSampleAllocator(IUnknown** object);
HRESULT CreateLogSystem(IUnknown** object);
// The parts made from a bag; E_NOINTERFACE for another id.
HRESULT BuildJobPart(REFIID iid, IHXTPropertyBag* properties, IUnknown** object);

// Sends a message to every subscribed log observer.
void LogToObservers(uint32_t code, const char* text);

} // namespace platform::realmedia
