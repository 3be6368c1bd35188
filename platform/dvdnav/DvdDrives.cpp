/*
 * Walks the mount table line by line and turns each mount point that holds a DVD-Video disc into a
 * DvdDrive. FindDvdDrives first filters on the device name and file system type, which costs
 * nothing, and only then opens files under the mount point. The label is looked up last, for
 * accepted drives alone. The helpers report trouble as false or an empty string, so an unreadable
 * source means fewer drives or no label.
 */
#include "platform/dvdnav/DvdDrives.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::dvdnav {
namespace {

namespace fs = std::filesystem;

// The mount table writes space, tab, newline and backslash as "\ooo".
std::string UnescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound asks for three characters after the backslash. "\040" is octal for 32, a
        // space; skipping 3 plus the loop's own step passes all four characters. A backslash
        // without three octal digits stays as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(char(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// udev names by-label links with "\xNN" for characters outside its safe set.
std::string UnescapeUdevName(const std::string& name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (i + 3 < name.size() && name.compare(i, 2, "\\x") == 0) {
            const std::string hex = name.substr(i + 2, 2);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                out.push_back(char(std::stoi(hex, nullptr, 16)));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

bool Readable(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return false;
    // Opening the file also catches one that exists but may not be read.
    std::ifstream in(file, std::ios::binary);
    return in.good();
}

bool HoldsDvdVideo(const fs::path& root)
{
    // Folder and file names must share one case; a mix of the two is not matched.
    return (Readable(root / "VIDEO_TS" / "VIDEO_TS.IFO") && Readable(root / "VIDEO_TS" / "VTS_01_0.IFO")) ||
           (Readable(root / "video_ts" / "video_ts.ifo") && Readable(root / "video_ts" / "vts_01_0.ifo"));
}

// blkid's cache: one "<device LABEL="..." ...>/dev/sr0</device>" line per device.
std::string LabelFromBlkidCache(const std::string& cache, const std::string& device)
{
    std::ifstream in(cache);
    std::string line;
    while (std::getline(in, line)) {
        const size_t close = line.find('>');
        const size_t end = line.rfind("</device>");
        if (close == std::string::npos || end == std::string::npos || end < close)
            continue;
        if (line.substr(close + 1, end - close - 1) != device)
            continue;
        // The leading space keeps attributes that merely end in LABEL, such as PARTLABEL, from
        // matching; the 8 added below is this pattern's length.
        const size_t at = line.find(" LABEL=\"");
        if (at == std::string::npos || at > close)
            return {};
        const size_t start = at + 8;
        const size_t quote = line.find('"', start);
        return quote == std::string::npos || quote > close ? std::string() : line.substr(start, quote - start);
    }
    return {};
}

std::string LabelFromByLabel(const std::string& folder, const std::string& device)
{
    std::error_code ec;
    // Links and device are both resolved to real paths, so a relative link such as "../../sr0"
    // compares equal to "/dev/sr0".
    const fs::path wanted = fs::weakly_canonical(device, ec);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code lets one dangling or unreadable link be passed over without ending
        // the loop, which stops on `ec`.
        std::error_code linkError;
        const fs::path target = fs::weakly_canonical(it->path(), linkError);
        if (!linkError && target == wanted)
            return UnescapeUdevName(it->path().filename().string());
    }
    return {};
}

} // namespace

std::vector<DvdDrive> FindDvdDrives(const DriveSources& sources)
{
    std::vector<DvdDrive> drives;
    std::ifstream mounts(sources.mounts);
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, type;
        // Fields are split before unescaping, since a space inside a mount point must not end the
        // field.
        if (!(fields >> device >> point >> type))
            continue;
        device = UnescapeMountField(device);
        point = UnescapeMountField(point);
        const bool optical = device.rfind("/dev/sr", 0) == 0;
        if (!optical && type != "udf" && type != "iso9660")
            continue;
        // The size test keeps the root "/" from becoming empty.
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        bool seen = false;
        for (const DvdDrive& d : drives)
            seen = seen || d.root == point;
        if (seen || !HoldsDvdVideo(point))
            continue;
        DvdDrive drive;
        drive.root = point;
        drive.device = device;
        drive.label = LabelFromBlkidCache(sources.blkidCache, device);
        if (drive.label.empty())
            drive.label = LabelFromByLabel(sources.byLabel, device);
        drives.push_back(std::move(drive));
    }
    return drives;
}

std::string VideoTsPath(const std::string& root)
{
    // An empty root gives the relative "VIDEO_TS", not "/VIDEO_TS".
    if (root.empty() || root.back() == '/')
        return root + "VIDEO_TS";
    return root + "/VIDEO_TS";
}

} // namespace platform::dvdnav
