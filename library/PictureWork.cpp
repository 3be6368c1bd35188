/*
 * Turns picture files and picture bytes into encoded renderings, stored PNGs or header facts,
 * either in the calling process or in a helper. Each public call first asks
 * TagReaderProcessesInUse; without helpers it runs the local work directly. Otherwise it packs its
 * arguments into a byte string, sends that with a one-letter operation and unpacks the answer.
 * ServePictureWork is the other end: it unpacks the request, runs the same local work and packs
 * the result. The two ends share no state, only the order of the packed fields, so a change to one
 * end needs the same change to the other.
 */
#include "library/PictureWork.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "library/TagReaderProcesses.h"

namespace imaging = platform::imaging;

namespace library {

namespace {

// ---- The work itself, in the process that runs it ----

// The picture file read whole through one descriptor, with the state it was read in.
bool ReadPicture(const std::string& path, std::vector<uint8_t>& bytes, FileState& state)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type can only
    // be checked afterwards, on the open descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // Checking the descriptor and not the path ties the state to the bytes read below, even if
    // another file takes over the path meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              info.st_size < (int64_t{1} << 31);
    if (ok) {
        state = FileState::Of(info);
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t have = 0;
        // One read may deliver less than was asked for, so reading goes on until the size from
        // fstat is reached. A file cut short meanwhile ends the loop early and is refused; bytes
        // appended meanwhile are not read.
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        ok = have == bytes.size();
    }
    ::close(fd);
    return ok;
}

// What to decode for a rendering of `size`: the thumbnail a camera stored in the picture when
// it is at least that large and of the picture's shape (a camera may letterbox it), else the
// picture itself. A smaller thumbnail is never enlarged into a rendering.
std::span<const uint8_t> SmallestSource(std::span<const uint8_t> source, const imaging::ImageInfo& info,
                                        imaging::Size size)
{
    const std::span<const uint8_t> thumbnail = imaging::EmbeddedThumbnail(source);
    if (thumbnail.empty())
        return source;
    imaging::ImageInfo facts;
    // Both sides must reach the target: for a 160x107 rendering, a 160x100 thumbnail is refused
    // because of its height.
    if (imaging::ReadInfo(thumbnail, facts) != imaging::kSuccess || facts.width < size.width ||
        facts.height < size.height)
        return source;
    // Shapes within 2 % of each other (rounding of the thumbnail's sides).
    const int64_t across = int64_t{facts.width} * info.height;
    const int64_t down = int64_t{facts.height} * info.width;
    // Cross products compare the shapes without division, in 64 bits so that large sides do not
    // overflow. For a 6000x4000 picture, a 160x120 thumbnail gives 640000 and 720000; 80000 * 50
    // exceeds 720000, so it is refused. A 160x107 one gives 640000 and 642000; 2000 * 50 stays
    // below, so it is used.
    if (std::abs(across - down) * 50 > std::max(across, down))
        return source;
    return thumbnail;
}

// Decodes (a JPEG at the smallest scale that still covers the box), resizes and encodes.
bool Render(std::span<const uint8_t> source, const PictureVariant& variant, std::vector<uint8_t>& out)
{
    out.clear();
    imaging::ImageInfo info;
    if (imaging::ReadInfo(source, info) != imaging::kSuccess)
        return false;
    // The target comes from the full picture's facts, before any pixels are decoded, because both
    // the choice of source and the decoding scale depend on it.
    const imaging::Size size = imaging::FitWithin({info.width, info.height}, {variant.width, variant.height});
    imaging::Image picture;
    if (imaging::Load(SmallestSource(source, info, size), picture, size) != imaging::kSuccess)
        return false;
    // Loading only gets near the target size; this step brings the picture to exactly that size
    // before encoding.
    if (imaging::Resize(picture, size) != imaging::kSuccess)
        return false;
    // Laid on white either way, as the library's stored pictures are.
    const int rc = variant.png ? imaging::SaveOpaquePng(picture, out, variant.quality)
                               : imaging::SaveJpeg(picture, out, variant.quality);
    // An empty encoding counts as a failure, since RenderPictureBytes reads empty output from a
    // helper as one.
    return rc == imaging::kSuccess && !out.empty();
}

// Splits failure by stage: Unreadable means the bytes were never complete, Undecodable that they
// were read but gave no rendering. In the second case `state` is filled in, so the caller can tell
// which state of the file failed.
RenderOutcome RenderFileHere(const std::string& path, const PictureVariant& variant, std::vector<uint8_t>& out,
                             FileState& state)
{
    std::vector<uint8_t> source;
    if (!ReadPicture(path, source, state))
        return RenderOutcome::Unreadable;
    return Render(source, variant, out) ? RenderOutcome::Rendered : RenderOutcome::Undecodable;
}

std::vector<uint8_t> StoredThumbnailHere(const std::string& picture, imaging::Size box)
{
    std::vector<uint8_t> bytes;
    imaging::Image thumbnail;
    if (imaging::MakeThumbnail(picture, box, thumbnail) != imaging::kSuccess)
        return bytes;
    // An encoder that fails midway may leave partial output; it is dropped because callers know
    // failure only by an empty result.
    if (imaging::SaveOpaquePng(thumbnail, bytes) != imaging::kSuccess)
        bytes.clear();
    return bytes;
}

// `Source` is a file path or a span of bytes; the overloads of imaging::Load tell them apart, so
// both forms share one way of failing.
template <class Source>
std::vector<uint8_t> StoredPictureHere(const Source& source, int compression)
{
    std::vector<uint8_t> bytes;
    imaging::Image picture;
    if (imaging::Load(source, picture) != imaging::kSuccess
        || imaging::SaveOpaquePng(picture, bytes, compression) != imaging::kSuccess)
        bytes.clear();
    return bytes;
}

// ---- Requests to a helper and their answers ----

constexpr char kRenderFile = 'V';
// Where a work exists in two forms, the capital letter takes a path and the small one takes the
// picture's bytes.
constexpr char kRenderBytes = 'v';
constexpr char kFacts = 'I';
constexpr char kStoredThumbnail = 'S';
constexpr char kStoredPictureFile = 'P';
constexpr char kStoredPictureBytes = 'p';

// Plain values travel as their bytes: both ends are the same program.
template <class T>
void PutValue(std::string& out, const T& value)
{
    // Copies the object's raw memory, so T must be trivially copyable and hold no pointers, which
    // would mean nothing in another process.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
bool TakeValue(std::string_view& in, T& value)
{
    // A view that is too short is left untouched, and so is `value`.
    if (in.size() < sizeof value)
        return false;
    // Copied rather than cast, because a field may start at any offset in the message, without the
    // alignment T needs.
    std::memcpy(&value, in.data(), sizeof value);
    // Moves the caller's view past the field, so successive calls read successive fields and an
    // empty view at the end proves nothing was left over.
    in.remove_prefix(sizeof value);
    return true;
}

std::string_view TextOf(std::span<const uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The span borrows from the string, which must outlive it.
std::span<const uint8_t> BytesOf(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The answer that is nothing but one byte string.
bool TakeBytes(std::string_view answer, std::vector<uint8_t>& bytes)
{
    std::string text;
    if (!TakeText(answer, text) || !answer.empty())
        return false;
    bytes.assign(text.begin(), text.end());
    return true;
}

// The result of the call is not looked at: `bytes` is filled only from a complete answer, so a
// failed helper, a malformed answer and failed work all come back as an empty vector.
std::vector<uint8_t> BytesFromHelper(char operation, const std::string& request)
{
    std::vector<uint8_t> bytes;
    CallTagReaderProcess(operation, request, [&](std::string_view answer) { return TakeBytes(answer, bytes); });
    return bytes;
}

} // namespace

FileState FileState::Of(const struct stat& info)
{
    FileState state;
    state.device = static_cast<uint64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<int64_t>(info.st_size);
    // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
    state.modified = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    return state;
}

RenderOutcome RenderPictureFile(const std::string& path, const PictureVariant& variant, std::vector<uint8_t>& out,
                                FileState& state)
{
    if (!TagReaderProcessesInUse())
        return RenderFileHere(path, variant, out, state);
    std::string request;
    PutText(request, path);
    PutValue(request, variant);
    RenderOutcome outcome = RenderOutcome::Unreadable;
    const bool answered = CallTagReaderProcess(kRenderFile, request, [&](std::string_view answer) {
        std::string rendered;
        if (!TakeValue(answer, outcome) || !TakeValue(answer, state) || !TakeText(answer, rendered)
            || !answer.empty())
            return false;
        out.assign(rendered.begin(), rendered.end());
        return true;
    }).has_value();
    // The callback may have set `outcome` before a later field proved malformed, so without a
    // complete answer that value is discarded.
    return answered ? outcome : RenderOutcome::Unreadable;
}

bool RenderPictureBytes(std::span<const uint8_t> source, const PictureVariant& variant, std::vector<uint8_t>& out)
{
    if (!TagReaderProcessesInUse())
        return Render(source, variant, out);
    std::string request;
    PutValue(request, variant);
    PutText(request, TextOf(source));
    out = BytesFromHelper(kRenderBytes, request);
    return !out.empty();
}

bool PictureFactsOf(std::span<const uint8_t> bytes, imaging::ImageInfo& info)
{
    if (!TagReaderProcessesInUse())
        return imaging::ReadInfo(bytes, info) == imaging::kSuccess;
    bool ok = false;
    // The request is the bare picture bytes without a length in front, as they are its only field.
    CallTagReaderProcess(kFacts, std::string(TextOf(bytes)), [&](std::string_view answer) {
        return TakeValue(answer, ok) && TakeValue(answer, info) && answer.empty();
    });
    return ok;
}

std::vector<uint8_t> StoredThumbnailOf(const std::string& picture, imaging::Size box)
{
    if (!TagReaderProcessesInUse())
        return StoredThumbnailHere(picture, box);
    std::string request;
    PutText(request, picture);
    PutValue(request, box);
    return BytesFromHelper(kStoredThumbnail, request);
}

std::vector<uint8_t> StoredPictureOf(const std::string& picture, int compression)
{
    if (!TagReaderProcessesInUse())
        return StoredPictureHere(std::filesystem::path(picture), compression);
    std::string request;
    PutText(request, picture);
    PutValue(request, compression);
    return BytesFromHelper(kStoredPictureFile, request);
}

std::vector<uint8_t> StoredPictureOf(std::span<const uint8_t> bytes, int compression)
{
    if (!TagReaderProcessesInUse())
        return StoredPictureHere(bytes, compression);
    std::string request;
    PutValue(request, compression);
    PutText(request, TextOf(bytes));
    return BytesFromHelper(kStoredPictureBytes, request);
}

// Calls the local work directly and not the public functions, which could pass the request on to a
// helper again. Work that fails still gets an answer; nullopt is kept for requests that cannot be
// unpacked and for unknown operations.
std::optional<std::string> ServePictureWork(char operation, std::string_view request)
{
    std::string answer;
    std::string text;
    PictureVariant variant;
    int compression = 0;
    switch (operation) {
    case kRenderFile: {
        if (!TakeText(request, text) || !TakeValue(request, variant) || !request.empty())
            return std::nullopt;
        std::vector<uint8_t> out;
        FileState state;
        // Outcome and state are sent even without a rendering, so the caller can still tell
        // Unreadable from Undecodable.
        const RenderOutcome outcome = RenderFileHere(text, variant, out, state);
        PutValue(answer, outcome);
        PutValue(answer, state);
        PutText(answer, TextOf(out));
        return answer;
    }
    case kRenderBytes: {
        if (!TakeValue(request, variant) || !TakeText(request, text) || !request.empty())
            return std::nullopt;
        std::vector<uint8_t> out;
        // Render can fail after the encoder has written something; clearing makes the answer
        // empty, which the caller takes as failure.
        if (!Render(BytesOf(text), variant, out))
            out.clear();
        PutText(answer, TextOf(out));
        return answer;
    }
    case kFacts: {
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
        imaging::ImageInfo info;
        const bool ok = imaging::ReadInfo(bytes, info) == imaging::kSuccess;
        PutValue(answer, ok);
        PutValue(answer, info);
        return answer;
    }
    case kStoredThumbnail: {
        imaging::Size box;
        if (!TakeText(request, text) || !TakeValue(request, box) || !request.empty())
            return std::nullopt;
        // The temporary vector lives until the end of this statement, long enough for PutText to
        // copy from the view of it.
        PutText(answer, TextOf(StoredThumbnailHere(text, box)));
        return answer;
    }
    case kStoredPictureFile:
        if (!TakeText(request, text) || !TakeValue(request, compression) || !request.empty())
            return std::nullopt;
        PutText(answer, TextOf(StoredPictureHere(std::filesystem::path(text), compression)));
        return answer;
    case kStoredPictureBytes:
        if (!TakeValue(request, compression) || !TakeText(request, text) || !request.empty())
            return std::nullopt;
        PutText(answer, TextOf(StoredPictureHere(BytesOf(text), compression)));
        return answer;
    default:
        return std::nullopt;
    }
}

} // namespace library
