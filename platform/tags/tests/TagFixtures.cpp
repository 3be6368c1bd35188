/*
 * Makes media files with ffmpeg, reads ffprobe's reports on them and assembles ID3v2 tags byte by
 * byte. StoreProbes saves a report beside each file; ProbeFile takes it while the file's size
 * still matches and runs ffprobe otherwise, and both ways end in ParseProbe. Tags are built from
 * the inside out: a text body goes into a plain or compressed frame, frames go into a tag, and
 * each layer writes the size of what it was handed, so a wrong size has to be asked for on
 * purpose.
 */
#include "platform/tags/tests/TagFixtures.h"

#include <sstream>

#include <zlib.h>

#include "tests/support/TestSupport.h"

namespace zorvan::test::tags {

std::string Ffmpeg(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = Run(argv, 120);
    if (result.exitCode == 0)
        return {};
    return "ffmpeg failed (" + std::to_string(result.exitCode) + "): " + result.err;
}

// Each pair becomes two arguments, the second being key=value in one piece. ffmpeg applies them to
// the output named next, so they belong before the file name.
std::vector<std::string> MetadataArgs(const std::vector<std::pair<std::string, std::string>>& tags)
{
    std::vector<std::string> args;
    for (const auto& [key, value] : tags) {
        args.push_back("-metadata");
        args.push_back(key + "=" + value);
    }
    return args;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An ID3v2 version of 0 keeps ffmpeg from writing that tag at the front of the file.
std::string MakeToneMp3(const std::filesystem::path& file, double seconds)
{
    return Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds),
                   "-ar", "44100", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "128k",
                   "-id3v2_version", "0", file.string()});
}

namespace {

// Undoes ffprobe's flat escaping of a quoted value.
std::string Unescape(const std::string& quoted)
{
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 1 < quoted.size()) {
            // Steps over the escaped character as well, so an escaped backslash followed by n
            // stays a backslash and an n instead of turning into a line break. A lone backslash at
            // the end is kept as it is.
            const char next = quoted[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
        } else {
            out += quoted[i];
        }
    }
    return out;
}

} // namespace

namespace {

// The suffix is added to the full name, so a.wma and a.m4a get separate reports.
std::filesystem::path StoredProbe(const std::filesystem::path& file)
{
    return file.parent_path() / (file.filename().string() + ".ffprobe");
}

CommandResult RunFfprobe(const std::filesystem::path& file)
{
    return Run({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "flat", file.string()}, 60);
}

Probe ParseProbe(const std::string& report)
{
    Probe probe;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign; later ones belong to the value. Line breaks inside
        // values arrive escaped, so one line is one entry.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = Unescape(value.substr(1, value.size() - 2));
        probe[line.substr(0, equals)] = value;
    }
    return probe;
}

} // namespace

std::string StoreProbes(const std::filesystem::path& dir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // Reports written by this loop may turn up in the running listing and must not be probed
        // themselves.
        if (!entry.is_regular_file(ec) || entry.path().extension() == ".ffprobe")
            continue;
        // A report cut short lacks its format section (the last) and is not taken.
        const CommandResult result = RunFfprobe(entry.path());
        // A failed probe is no error here: the file just gets no report, and ProbeFile runs
        // ffprobe when asked.
        if (result.exitCode == 0)
            WriteFile(StoredProbe(entry.path()), result.out);
    }
    return ec ? "cannot list " + dir.string() + ": " + ec.message() : std::string();
}

Probe ProbeFile(const std::filesystem::path& file)
{
    // A report kept with the set stands for the file as long as the file is the one probed.
    std::error_code ec;
    if (std::filesystem::exists(StoredProbe(file), ec)) {
        Probe stored = ParseProbe(ReadFile(StoredProbe(file)));
        const auto size = std::filesystem::file_size(file, ec);
        // Compared as text; a report without a size yields an empty string, which matches no file.
        if (!ec && Get(stored, "format.size") == std::to_string(size))
            return stored;
    }
    const CommandResult result = RunFfprobe(file);
    return result.exitCode == 0 ? ParseProbe(result.out) : Probe();
}

// A missing key and an empty value look the same to the caller.
std::string Get(const Probe& probe, const std::string& key)
{
    const auto it = probe.find(key);
    return it == probe.end() ? std::string() : it->second;
}

double Seconds(const Probe& probe)
{
    const std::string text = Get(probe, "format.duration");
    // -1 marks a missing duration, which a real length cannot be.
    return text.empty() ? -1.0 : std::stod(text);
}

// Seven bits go into each byte, the top bit staying clear: 300 is 2 * 128 + 44, written 00 00 02
// 2C. Only 28 bits fit; higher ones are dropped.
std::string SyncSafe(uint32_t value)
{
    return {char((value >> 21) & 0x7F), char((value >> 14) & 0x7F), char((value >> 7) & 0x7F),
            char(value & 0x7F)};
}

std::string BigEndian32(uint32_t value)
{
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string TextBody(const std::string& text, uint8_t encoding)
{
    return std::string(1, char(encoding)) + text;
}

// Writes the ten-byte frame header of versions 2.3 and 2.4; version 2.2 has three-letter names and
// no flags, so such frames must be put together by hand. The size counts the body alone: 6 for
// "Title" with its encoding byte.
std::string Frame(int version, const std::string& id, const std::string& body, uint16_t flags)
{
    const uint32_t size = static_cast<uint32_t>(body.size());
    return id + (version == 4 ? SyncSafe(size) : BigEndian32(size)) + char(flags >> 8)
           + char(flags & 0xFF) + body;
}

std::string CompressedFrame(int version, const std::string& id, const std::string& body,
                            uint32_t claimedSize)
{
    uLongf packedSize = compressBound(body.size());
    std::string packed(packedSize, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
             reinterpret_cast<const Bytef*>(body.data()), body.size());
    // compress has put the true length in packedSize; the rest of the worst-case buffer is cut
    // off.
    packed.resize(packedSize);
    const uint32_t inflated = claimedSize ? claimedSize : static_cast<uint32_t>(body.size());
    if (version == 4) // compression (0x08) needs the data length indicator (0x01)
        return Frame(4, id, SyncSafe(inflated) + packed, 0x0009);
    // In 2.3 the compression flag is 0x80 of the second flag byte. The frame size covers the four
    // size bytes and the packed data.
    return Frame(3, id, BigEndian32(inflated) + packed, 0x0080);
}

std::string Tag(int version, const std::string& frames, size_t padding)
{
    // Padding counts towards the tag's size, the ten header bytes do not: a 16-byte frame with 64
    // zeros gives a size of 80 and 90 bytes in all.
    const std::string body = frames + std::string(padding, '\0');
    return std::string("ID3") + char(version) + '\0' + '\0'
           + SyncSafe(static_cast<uint32_t>(body.size())) + body;
}

} // namespace zorvan::test::tags
