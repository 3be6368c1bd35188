/*
 * Reads a program's version table out of an ELF file and turns it into numeric and textual fields.
 * ReadVersionResource goes from the ELF header to the section headers, then to the table of
 * section names, and hands the matching section's text to ParseVersionText, which splits it into
 * lines and uses ParseQuad for the two numeric versions. The sizes of the name table and of the
 * text are capped before memory is allocated for them, and a failed read ends in nullopt.
 */
#include "platform/win/VersionResource.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::win {

namespace {
bool ParseQuad(const std::string& text, uint32_t& ms, uint32_t& ls)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    int n = std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    if (n < 1)
        return false;
    ms = ((a & 0xFFFF) << 16) | (b & 0xFFFF);
    ls = ((c & 0xFFFF) << 16) | (d & 0xFFFF);
    return true;
}
} // namespace

VersionResource ParseVersionText(const std::string& text)
{
    VersionResource res;
    std::istringstream in(text);
    std::string line;
    bool haveFile = false;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "Translation") {
            unsigned lang = 0, cp = 0;
            if (std::sscanf(value.c_str(), "%x %x", &lang, &cp) == 2)
                res.translation = std::make_pair(static_cast<uint16_t>(lang), static_cast<uint16_t>(cp));
            // The translation is kept apart and does not appear among the strings, even when its
            // two numbers cannot be read.
            continue;
        }
        if (name == "FileVersion")
            haveFile = ParseQuad(value, res.fixed.dwFileVersionMS, res.fixed.dwFileVersionLS);
        if (name == "ProductVersion")
            ParseQuad(value, res.fixed.dwProductVersionMS, res.fixed.dwProductVersionLS);
        res.strings.emplace_back(name, value);
    }
    if (haveFile) {
        res.fixed.dwSignature = VS_FFI_SIGNATURE;
        res.fixed.dwStrucVersion = 0x00010000;
        res.fixed.dwFileOS = 0x40004; // VOS_NT_WINDOWS32, the value programs expect
        res.fixed.dwFileType = 1;     // VFT_APP
    }
    return res;
}

std::optional<VersionResource> ReadVersionResource(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    Elf64_Ehdr eh{};
    // The section headers are read below as one block of Elf64_Shdr, so their recorded size must
    // match, and e_shstrndx must be a valid index into that block.
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
        return std::nullopt;
    const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
    if (strtab.sh_size > (1u << 20))
        return std::nullopt;
    std::string names(strtab.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(strtab.sh_offset));
    if (!in.read(names.data(), static_cast<std::streamsize>(names.size())))
        return std::nullopt;
    for (const auto& s : sh) {
        // sh_name is an offset into the names; the string's own terminator ends the comparison
        // even when the table's last name has none.
        if (s.sh_name >= names.size() || std::strcmp(names.c_str() + s.sh_name, ".zorvan_version") != 0)
            continue;
        if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > (1u << 16))
            return std::nullopt;
        std::string text(s.sh_size, '\0');
        in.seekg(static_cast<std::streamoff>(s.sh_offset));
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
            return std::nullopt;
        text.resize(std::strlen(text.c_str()));
        return ParseVersionText(text);
    }
    return std::nullopt;
}

} // namespace platform::win
