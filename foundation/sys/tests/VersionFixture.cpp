// A version table without a "Translation" line.
extern "C" __attribute__((section(".zorvan_version"), used))
const char zorvan_version_resource[] = "FileVersion=2.5.0.1\nProductVersion=2.5\nProductName=Fixture\n";
