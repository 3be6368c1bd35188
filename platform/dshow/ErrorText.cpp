/*
 * Turns a result code into a sentence by searching a constant table. The table pairs codes with
 * string literals and is built at compile time, so a lookup needs no set-up, lock or clean-up.
 * AMGetErrorText walks it from the top and returns a copy of the first matching text, or an empty
 * string when no row matches. The order of the rows therefore does not affect the answer as long
 * as each code has one row.
 */
#include "platform/dshow/ErrorText.h"

namespace platform::dshow {

namespace {

using namespace platform::com;

// The text is a pointer to a string literal, which lives as long as the program, so an entry owns
// nothing and the table can be constexpr.
struct Entry {
    HRESULT hr;
    const char* text;
};

// Holds success codes as well as failures: VFW_S_DUPLICATE_NAME says that a filter was added under
// a changed name, while VFW_E_DUPLICATE_NAME says that it was not added. Codes without a row
// include S_OK, S_FALSE and the file-not-found code that the filter graph's RenderFile can return.
// To support a new code, add one row; a second row for a code already present would never be
// reached.
constexpr Entry kTexts[] = {
    {VFW_S_NO_MORE_ITEMS, "The end of the list has been reached."},
    {VFW_S_DUPLICATE_NAME, "A filter with this name is already in the graph; the name was changed."},
    {VFW_S_STATE_INTERMEDIATE, "The state transition has not finished yet."},
    {VFW_S_PARTIAL_RENDER, "Some of the streams in this file are in a format that is not supported."},
    {VFW_S_VIDEO_NOT_RENDERED, "The file was played, but its video stream could not be shown."},
    {VFW_S_AUDIO_NOT_RENDERED, "The file was played, but its audio stream could not be heard."},
    {VFW_S_CANT_CUE, "The filter could not get ready to play the stream."},
    {VFW_S_NO_STOP_TIME, "The sample has a start time but no stop time."},
    {E_NOTIMPL, "The operation is not implemented."},
    {E_NOINTERFACE, "The object does not offer the interface asked for."},
    {E_POINTER, "A required object is missing (null pointer)."},
    {E_ABORT, "The operation was cancelled."},
    {E_FAIL, "The operation failed for an unknown reason."},
    {CLASS_E_NOAGGREGATION, "This component cannot be part of another object."},
    {CLASS_E_CLASSNOTAVAILABLE, "The component is not available."},
    {REGDB_E_CLASSNOTREG, "The component needed for this file is not installed."},
    {VFW_E_INVALIDMEDIATYPE, "The media type is not valid."},
    {VFW_E_INVALIDSUBTYPE, "The media subtype is not valid."},
    {VFW_E_NEED_OWNER, "This object can only be created as part of another object."},
    {VFW_E_ENUM_OUT_OF_SYNC, "The list changed while it was being read."},
    {VFW_E_ALREADY_CONNECTED, "At least one of the pins is already connected."},
    {VFW_E_FILTER_ACTIVE, "This cannot be done while the filter is running."},
    {VFW_E_NO_TYPES, "One of the pins offers no media type."},
    {VFW_E_NO_ACCEPTABLE_TYPES, "The two pins have no media type in common."},
    {VFW_E_INVALID_DIRECTION, "Two pins of the same direction cannot be connected."},
    {VFW_E_NOT_CONNECTED, "The pin is not connected."},
    {VFW_E_NO_ALLOCATOR, "No sample buffer allocator is available."},
    {VFW_E_RUNTIME_ERROR, "An error occurred while the media was playing."},
    {VFW_E_BUFFER_NOTSET, "No buffer space has been set."},
    {VFW_E_BUFFER_OVERFLOW, "The buffer is not big enough."},
    {VFW_E_BADALIGN, "The buffer alignment is not valid."},
    {VFW_E_ALREADY_COMMITTED, "The allocator's buffers cannot be changed while they are in use."},
    {VFW_E_BUFFERS_OUTSTANDING, "Some buffers are still in use."},
    {VFW_E_NOT_COMMITTED, "The allocator has no buffers ready."},
    {VFW_E_SIZENOTSET, "The buffer size has not been set."},
    {VFW_E_NO_CLOCK, "No clock is available for synchronisation."},
    {VFW_E_NO_SINK, "No one receives the quality messages."},
    {VFW_E_NO_INTERFACE, "A required interface is missing."},
    {VFW_E_NOT_FOUND, "The object could not be found."},
    {VFW_E_CANNOT_RENDER, "The media could not be played: no combination of filters can render it."},
    {VFW_E_CANNOT_CONNECT, "No combination of intermediate filters could connect the pins."},
    {VFW_E_CHANGING_FORMAT, "The format is changing."},
    {VFW_E_STATE_CHANGED, "The state changed while the operation was running."},
    {VFW_E_NOT_STOPPED, "This cannot be done until playback has stopped."},
    {VFW_E_NOT_PAUSED, "This cannot be done until playback has paused."},
    {VFW_E_NOT_RUNNING, "This cannot be done until playback is running."},
    {VFW_E_WRONG_STATE, "This cannot be done in the current state."},
    {VFW_E_START_TIME_AFTER_END, "The start time is after the end time."},
    {VFW_E_INVALID_RECT, "The rectangle is not valid."},
    {VFW_E_TYPE_NOT_ACCEPTED, "The pin does not accept this media type."},
    {VFW_E_SAMPLE_REJECTED, "The sample could not be handled."},
    {VFW_E_SAMPLE_REJECTED_EOS, "The sample came after the end of the stream."},
    {VFW_E_DUPLICATE_NAME, "A filter with this name is already in the graph."},
    {VFW_E_TIMEOUT, "The operation timed out."},
    {VFW_E_INVALID_FILE_FORMAT, "The file format is not valid."},
    {VFW_E_ENUM_OUT_OF_RANGE, "The list has no more items."},
    {VFW_E_CIRCULAR_GRAPH, "The filters would form a loop."},
    {VFW_E_TIME_ALREADY_PASSED, "The time has already passed."},
    {VFW_E_ALREADY_CANCELLED, "The request has already been cancelled."},
    {VFW_E_ADVISE_ALREADY_SET, "A notification has already been asked for."},
    {VFW_E_NO_ADVISE_SET, "No notification has been asked for."},
    {VFW_E_UNKNOWN_FILE_TYPE, "The type of the file is not known."},
    {VFW_E_CANNOT_LOAD_SOURCE_FILTER, "No reader is installed for this kind of file."},
    {VFW_E_FILE_TOO_SHORT, "The file is shorter than its format says."},
    {VFW_E_INVALID_CLSID, "The component id is not valid."},
    {VFW_E_INVALID_MEDIA_TYPE, "The media type is not valid."},
    {VFW_E_SAMPLE_TIME_NOT_SET, "The sample has no time stamp."},
    {VFW_E_MEDIA_TIME_NOT_SET, "The sample has no media time."},
    {VFW_E_NO_TIME_FORMAT_SET, "No time format has been chosen."},
    {VFW_E_NOT_IN_GRAPH, "The object is not part of a filter graph."},
    {VFW_E_NO_TIME_FORMAT, "The object does not support this time format."},
    {VFW_E_UNSUPPORTED_STREAM, "The file holds a stream that cannot be played."},
    {E_UNEXPECTED, "Something unexpected happened."},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is not valid."},
    {E_OUTOFMEMORY, "There is not enough memory."},
    {E_INVALIDARG, "An argument is not valid."},
};

} // namespace

// For VFW_E_NOT_CONNECTED the loop stops at that row and returns "The pin is not connected." The
// comparison is on the exact code, so a code of the same kind or severity gets no approximate
// text. The result is a string of its own, which the caller may change or keep.
std::string AMGetErrorText(HRESULT hr)
{
    // A linear search is enough here: the table is short, and a text is wanted for a call that has
    // already ended.
    for (const auto& e : kTexts)
        if (e.hr == hr)
            return e.text;
    // An empty string means "no text for this code", not "no error". A caller that shows messages
    // has to test for it, for example to print the number of the code instead.
    return {};
}

} // namespace platform::dshow
