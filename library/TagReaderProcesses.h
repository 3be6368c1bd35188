#pragma once
// Reading files' facts and decoding pictures in helper processes instead of the service's own.
//
// Why: reading tags, stream facts and pictures maps in the decoders' and imaging kits' code and
// leaves their buffers behind in the heap. Done in a helper that ends once it has been idle for
// a moment, none of that stays in the service, and a file that makes a reader or decoder crash
// ends the helper, not the service.
//
// Contract
// - UseTagReaderProcesses names the program (argv) that serves reads on descriptor 3
//   (ServeTagReads); an empty command (the default) reads in the calling process.
// - ReadInTagReaderProcess sends the listed items' paths, kinds, extensions and titles in one
//   request to an idle helper (started when none is idle, at most four or one a processor at
//   once, callers wait beyond that) and returns the helper's answer: each file's facts as one
//   tag cache record (TagCache::EncodeRecord), in the items' order. A helper that fails or ends without a whole
//   answer is replaced and the request tried once more; nullopt when that fails too.
// - ReadItemInTagReaderProcess reads one file as CreateItemFromFile does: its facts, its title
//   (from its tags) and its embedded picture. The read's failure (a picture the kit cannot
//   read), or nullopt when no helper answered.
// - CallTagReaderProcess sends other work (library/PictureWork.h) and returns the answer that
//   `accept` took as whole, tried on a second helper like a read.
// - A helper idle for two seconds is told to end (its socket closed) and reaped.
// - Thread-safe; helpers get no descriptor of the service besides their socket.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CMediaItem;

namespace library {

// The command-line switch with which the service serves reads (ServeTagReads(3)).
inline constexpr const char* kTagReaderSwitch = "--tag-reader";

void UseTagReaderProcesses(std::vector<std::string> command);
bool TagReaderProcessesInUse();
std::optional<std::vector<std::string>> ReadInTagReaderProcess(const std::vector<const CMediaItem*>& listed);
std::optional<bool> ReadItemInTagReaderProcess(CMediaItem& item);
std::optional<std::string> CallTagReaderProcess(char operation, std::string_view request,
                                                const std::function<bool(std::string_view)>& accept);

// The framing inside requests and answers: a length (4 bytes, this machine's order), the bytes.
void PutText(std::string& out, std::string_view text);
bool TakeText(std::string_view& in, std::string& text);

// Answers read requests on `fd` until it is closed; the process's exit status.
int ServeTagReads(int fd);

// Ends the idle helpers now (their reads are done); later reads start new ones.
void EndIdleTagReaders();

} // namespace library
