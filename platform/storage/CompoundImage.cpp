/*
 * Converts between a compound file image in memory and a flat list of named streams, using
 * libgsf's memory input and output. Both directions initialize the library first, work through the
 * root's children one by one and turn failures into an HRESULT. The libgsf objects are reference
 * counted, and each function releases the ones it made before returning, also after an error. When
 * building, children have to be closed before the root, and the root before the bytes are taken
 * from the memory sink.
 */
#include "platform/storage/CompoundImage.h"

#include "platform/storage/Storage.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <cstring>
#include <mutex>

namespace platform::storage {
namespace {

// May be called from several threads: call_once runs gsf_init a single time and makes the other
// callers wait for it.
void InitGsf()
{
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

} // namespace

// Streams are appended to *streams, and on a failure those read so far remain there, so callers
// should use the list only on success. *hasStorages is left untouched until the root has been
// opened.
HRESULT ParseCompound(const std::vector<uint8_t>& image, std::vector<StreamData>* streams, bool* hasStorages)
{
    if (image.size() < sizeof(kSignature) || std::memcmp(image.data(), kSignature, sizeof(kSignature)) != 0)
        return STG_E_FILEALREADYEXISTS;
    InitGsf();
    // FALSE leaves the buffer with the caller. libgsf reads straight from image, which must stay
    // unchanged until root is released.
    GsfInput* input = gsf_input_memory_new(image.data(), static_cast<gsf_off_t>(image.size()), FALSE);
    GError* error = nullptr;
    GsfInfile* root = gsf_infile_msole_new(input, &error);
    // The root keeps its own hold on the input, so this reference can go at once, whether or not
    // opening worked.
    g_object_unref(input);
    if (!root) {
        if (error)
            g_error_free(error);
        return STG_E_DOCFILECORRUPT;
    }
    HRESULT hr = S_OK;
    *hasStorages = false;
    const int count = gsf_infile_num_children(root);
    for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
        GsfInput* child = gsf_infile_child_by_index(root, i);
        if (!child) {
            hr = STG_E_DOCFILECORRUPT;
            break;
        }
        // The type alone does not tell the two apart, since libgsf returns streams of a compound
        // file as infile objects too. The child count does: it is negative for a stream and zero
        // or more for a storage, even an empty one.
        if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
            *hasStorages = true;
        } else {
            StreamData stream;
            const char* name = gsf_input_name(child);
            stream.name = name ? name : "";
            const gsf_off_t size = gsf_input_size(child);
            // A stream cannot be longer than the file that holds it.
            if (size < 0 || static_cast<uint64_t>(size) > image.size()) {
                hr = STG_E_DOCFILECORRUPT;
            } else {
                stream.bytes.resize(static_cast<size_t>(size));
                if (size > 0 && !gsf_input_read(child, static_cast<size_t>(size), stream.bytes.data()))
                    hr = STG_E_DOCFILECORRUPT;
            }
            if (SUCCEEDED(hr))
                streams->push_back(std::move(stream));
        }
        g_object_unref(child);
    }
    g_object_unref(root);
    return hr;
}

// *image is assigned only when every step worked; after a failure it keeps its old contents.
HRESULT BuildCompound(const std::vector<StreamData>& streams, std::vector<uint8_t>* image)
{
    InitGsf();
    GsfOutput* sink = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(sink);
    HRESULT hr = root ? S_OK : STG_E_WRITEFAULT;
    for (size_t i = 0; SUCCEEDED(hr) && i < streams.size(); ++i) {
        GsfOutput* child = gsf_outfile_new_child(root, streams[i].name.c_str(), FALSE);
        if (!child) {
            hr = STG_E_WRITEFAULT;
            break;
        }
        // An empty stream still gets its child, so it exists in the image with length zero.
        if (!streams[i].bytes.empty() && !gsf_output_write(child, streams[i].bytes.size(), streams[i].bytes.data()))
            hr = STG_E_WRITEFAULT;
        if (!gsf_output_close(child))
            hr = STG_E_WRITEFAULT;
        g_object_unref(child);
    }
    if (root) {
        // Closing the root writes the directory and the allocation tables. Before that the sink
        // does not hold a complete file.
        if (!gsf_output_close(GSF_OUTPUT(root)))
            hr = STG_E_WRITEFAULT;
        g_object_unref(root);
    }
    if (SUCCEEDED(hr)) {
        // The bytes belong to the sink, so they are copied before its reference is dropped.
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
        const gsf_off_t size = gsf_output_size(sink);
        if (!bytes || size <= 0)
            hr = STG_E_WRITEFAULT;
        else
            image->assign(bytes, bytes + size);
    }
    if (!gsf_output_is_closed(sink))
        gsf_output_close(sink);
    g_object_unref(sink);
    return hr;
}

} // namespace platform::storage
