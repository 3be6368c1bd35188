#include "mediaserver/http/ContentTypes.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "foundation/log/LogClient.h"
#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

namespace {

using TypeMap = std::unordered_map<std::string, std::string>;

// The built-in types, in the order they are entered; an extension met again takes the later type.
struct TypeRow {
    const char* type;
    std::initializer_list<const char*> extensions;
};

const TypeRow kBuiltInTypes[] = {
    {"audio/basic", {".au"}},
    {"audio/ape", {".ape"}},
    {"audio/flac", {".fla", ".flac"}},
    {"audio/m4a", {".m4a"}},
    {"audio/m4b", {".m4b"}},
    {"audio/m4p", {".m4p"}},
    {"audio/mp+", {".mp+"}},
    {"audio/mpeg", {".mp2", ".mp3", ".mpc"}},
    {"audio/x-ogg", {".ogg"}},
    {"audio/wav", {".wav"}},
    {"audio/wave", {".wave"}},
    {"audio/x-ms-wma", {".wma"}},
    {"audio/3gpp", {".3gp"}},
    {"audio/3g2", {".3g2"}},
    {"video/amc", {".amc"}},
    {"video/x-ms-asf", {".asf"}},
    {"video/avi", {".avi", ".divx"}},
    {"video/vnd.dlna.mpeg-tts", {".m2p", ".m2t", ".m2ts", ".m2v", ".mpg"}},
    {"video/m4v", {".m4v"}},
    {"video/mkv", {".mkv"}},
    {"video/quicktime", {".mov"}},
    {"video/mp4v-es", {".mp4"}},
    {"video/mpeg", {".mpeg", ".vob"}},
    {"video/mpg", {".mpg"}},
    {"video/ogm", {".ogm"}},
    {"video/rm", {".rm"}},
    {"video/rmvb", {".rmvb"}},
    {"video/x-ms-wmv", {".wmv"}},
    {"video/vro", {".vro"}},
    {"image/jpeg", {".jpeg", ".jpe", ".jpg"}},
    {"image/tiff", {".tif"}},
    {"image/photoshop", {".psd"}},
    {"image/vnd.dxf", {".dxf"}},
    {"image/vnd.net-fpx", {".fpx"}},
    {"image/cgmComputer", {".cgm"}},
    // "image/" followed by the extension without its dot.
    {nullptr, {".afp", ".ai", ".art", ".bmp", ".cal", ".cit", ".cmp", ".cmw", ".cmx", ".cpt", ".cdr",
               ".cut", ".eps", ".fax", ".flc", ".fli", ".gif", ".ica", ".iff", ".itg", ".img", ".j2k",
               ".j6i", ".jbg", ".jp2", ".mac", ".pcd", ".pct", ".pdd", ".pic", ".png", ".ptk", ".riff",
               ".rif", ".thm"}},
};

std::once_flag g_builtInOnce;
TypeMap* g_builtIn = nullptr;

const TypeMap& SystemTypes()
{
    static const TypeMap types = ReadMimeTypes("/etc/mime.types");
    return types;
}

// The extension of the path's file name, from its last "."; empty when it has none.
std::string ExtensionOf(std::string_view path)
{
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

enum class RegistryAnswer { Type, NoKey, NoStringValue, Error };

RegistryAnswer AskRegistry(const std::string& extension, std::string& type, long& error)
{
    using platform::win::Hive;
    using platform::win::Registry;
    // A key name is one extension; a "\" would reach into other keys.
    if (extension.size() < 2 || extension.find('\\') != std::string::npos)
        return RegistryAnswer::NoKey;
    if (!Registry::KeyExists(Hive::ClassesRoot, extension))
        return RegistryAnswer::NoKey;
    platform::win::RegValue value;
    error = Registry::QueryValue(Hive::ClassesRoot, extension, "Content Type", value);
    if (error == platform::win::ERROR_FILE_NOT_FOUND)
        return RegistryAnswer::NoStringValue;
    if (error != platform::win::ERROR_SUCCESS)
        return RegistryAnswer::Error;
    if (value.type != platform::win::REG_SZ && value.type != platform::win::REG_EXPAND_SZ)
        return RegistryAnswer::NoStringValue;
    type = value.text;
    return RegistryAnswer::Type;
}

} // namespace

TypeMap ReadMimeTypes(const std::filesystem::path& file)
{
    TypeMap types;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string type, extension;
        if (!(words >> type) || type.find('/') == std::string::npos)
            continue;
        while (words >> extension)
            types.emplace("." + platform::win::AsciiLower(extension), type);
    }
    return types;
}

void InitContentTypeMap()
{
    std::call_once(g_builtInOnce, [] {
        auto* types = new TypeMap;  // lives for the process, read by any thread
        for (const TypeRow& row : kBuiltInTypes)
            for (const char* extension : row.extensions)
                (*types)[extension] = row.type ? std::string(row.type) : "image/" + std::string(extension + 1);
        g_builtIn = types;
    });
}

std::string LookupContentType(std::string_view extension)
{
    InitContentTypeMap();
    const auto it = g_builtIn->find(std::string(extension));
    return it == g_builtIn->end() ? std::string() : it->second;
}

uint32_t FindContentType(const char* path, std::string& type)
{
    if (!path)
        return kContentTypeInvalidParameter;
    return FindContentType(std::string(path), type);
}

namespace {

// Every item of a Browse page asks for its type, mostly for the same few extensions: answers
// are kept per extension (exact case, as the built-in table takes it) and dropped every
// second, so a change to the registry by another process or to the system table is seen within
// a second; a write to the registry by this process, or another registry folder, drops them at once.
struct KeptAnswer {
    uint32_t result = 0;
    std::string type;
};
constexpr auto kKeptAnswerLife = std::chrono::seconds(1);
constexpr size_t kKeptAnswerLimit = 4096;
std::mutex g_answerMutex;
std::unordered_map<std::string, KeptAnswer> g_answers;
std::chrono::steady_clock::time_point g_answersSince;
uint64_t g_answersWrites = 0;
std::string g_answersFolder;
std::string g_registryFolder;
bool g_answersFolderKnown = false;
// The variables the registry folder is made from, as they were when it was last worked out.
std::string g_folderRoot, g_folderConfig, g_folderHome;

// The registry folder; worked out again only when a variable it is made from has changed, so
// a page of items does not build the same path for every item. Called under g_answerMutex.
const std::string& RegistryFolderLocked()
{
    const auto same = [](const std::string& kept, const char* name) {
        const char* now = std::getenv(name);
        return now ? kept == now : kept.empty();
    };
    if (!g_answersFolderKnown || !same(g_folderRoot, "ZORVAN_ROOT") || !same(g_folderConfig, "XDG_CONFIG_HOME") ||
        !same(g_folderHome, "HOME")) {
        const auto value = [](const char* name) {
            const char* now = std::getenv(name);
            return now ? std::string(now) : std::string();
        };
        g_folderRoot = value("ZORVAN_ROOT");
        g_folderConfig = value("XDG_CONFIG_HOME");
        g_folderHome = value("HOME");
        g_registryFolder = platform::win::GetFolder(platform::win::Folder::Registry).string();
        g_answersFolderKnown = true;
    }
    return g_registryFolder;
}

uint32_t FindContentTypeUncached(const std::string& extension, std::string& type);

} // namespace

uint32_t FindContentType(const std::string& path, std::string& type)
{
    type.clear();
    try {
        const std::string extension = ExtensionOf(path);
        const auto now = std::chrono::steady_clock::now();
        const uint64_t writes = platform::win::Registry::WriteCount();
        {
            std::lock_guard guard(g_answerMutex);
            const std::string& folder = RegistryFolderLocked();
            if (now - g_answersSince >= kKeptAnswerLife || g_answers.size() >= kKeptAnswerLimit ||
                writes != g_answersWrites || folder != g_answersFolder) {
                g_answers.clear();
                g_answersSince = now;
                g_answersWrites = writes;
                g_answersFolder = folder;
            }
            const auto it = g_answers.find(extension);
            if (it != g_answers.end()) {
                type = it->second.type;
                return it->second.result;
            }
        }
        const uint32_t result = FindContentTypeUncached(extension, type);
        if (result != kContentTypeNoMemory) {
            std::lock_guard guard(g_answerMutex);
            if (writes == g_answersWrites)
                g_answers.insert_or_assign(extension, KeptAnswer{result, type});
        }
        return result;
    } catch (const std::bad_alloc&) {
        SERVICE_LOG("FindContentType: cannot find content type.\n");
        type.clear();
        return kContentTypeNoMemory;
    }
}

namespace {

uint32_t FindContentTypeUncached(const std::string& extension, std::string& type)
{
    type.clear();
    try {
        long error = 0;
        switch (AskRegistry(extension, type, error)) {
        case RegistryAnswer::Type:
            return 0;
        case RegistryAnswer::Error:
            SERVICE_LOG("FindContentType: cannot find content type.\n");
            return static_cast<uint32_t>(error);
        case RegistryAnswer::NoKey: {
            const TypeMap& system = SystemTypes();
            const auto it = extension.empty() ? system.end() : system.find(platform::win::AsciiLower(extension));
            if (it != system.end()) {
                type = it->second;
                return 0;
            }
            break;
        }
        case RegistryAnswer::NoStringValue:
            break;
        }
        SERVICE_LOG("FindContentType: cannot find content type.\n");
        type = LookupContentType(extension);
        return 0;
    } catch (const std::bad_alloc&) {
        SERVICE_LOG("FindContentType: cannot find content type.\n");
        return kContentTypeNoMemory;
    }
}

} // namespace
