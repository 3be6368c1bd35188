#pragma once
// What the kit's two faces (Image.cpp and Display.cpp) share: starting the kit, reading a file
// for it, and turning its exceptions into result codes. Internal to platform/imaging.
#include "platform/imaging/Image.h"

#include <Magick++.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <vector>

namespace platform::imaging::kit {

// Starts the kit once per process, and keeps it to the calling thread (once per thread): the
// service already works on several threads at once, and the kit's own worker threads would
// multiply them.
void Initialize();

// Reads a regular file whole, refusing one larger than `cap` with kErrorTooLarge. The kit is
// never handed a file name: it would take a "FORMAT:" prefix, a "[frame]" suffix or a leading
// "|" in a name as instructions, and accept devices.
int ReadRegularFile(const std::filesystem::path& file, uint64_t cap, std::vector<uint8_t>& bytes);

// Runs a kit operation; its exceptions leave as result codes.
template <class Operation>
int Guarded(Operation&& operation)
{
    Initialize();
    try {
        return operation();
    } catch (const Magick::WarningCoder&) {
        return kErrorFailure;
    } catch (const Magick::ErrorMissingDelegate&) {
        return kErrorUnknownFormat;
    } catch (const Magick::ErrorResourceLimit&) {
        return kErrorNoMemory;
    } catch (const Magick::Exception&) {
        return kErrorFailure;
    } catch (const std::bad_alloc&) {
        return kErrorNoMemory;
    } catch (const std::exception&) {
        return kErrorFailure;
    }
}

} // namespace platform::imaging::kit
