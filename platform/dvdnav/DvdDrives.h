#pragma once
// The drives holding a DVD-Video disc: the mounted optical drives (/dev/sr*) and UDF or ISO 9660
// file systems whose VIDEO_TS/VIDEO_TS.IFO and VIDEO_TS/VTS_01_0.IFO open for reading (either
// name case, as an ISO 9660 mount may show them in lower case).
//
// Contract
// - Reads the mount table and the label sources named in DriveSources; no state, any thread.
// - Roots are mount points as the mount table has them (octal escapes undone), in table order,
//   each once. Labels come from blkid's cache, else /dev/disk/by-label, else empty.
#include <string>
#include <vector>

namespace platform::dvdnav {

struct DvdDrive {
    std::string root;     // the mount point, "/" separated, without a trailing "/"
    std::string label;    // the file system's label; empty when none is known
    std::string device;   // the mounted device, "/dev/sr0"
};

// Where the discovery looks; tests point these at files of their own.
struct DriveSources {
    std::string mounts = "/proc/mounts";
    std::string blkidCache = "/run/blkid/blkid.tab";
    std::string byLabel = "/dev/disk/by-label";
};

std::vector<DvdDrive> FindDvdDrives(const DriveSources& sources = {});

// "<root>/VIDEO_TS" with one separator, also for the root "/" and for a root given with a
// trailing "/".
std::string VideoTsPath(const std::string& root);

} // namespace platform::dvdnav
