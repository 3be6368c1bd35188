/*
 * Crops, scales and pads video samples on their way through a transform filter, taking IYUV, YUY2,
 * RGB24 or RGB32 and giving IYUV or YUY2. While the pins connect, the type checks and GetMediaType
 * settle the formats and, if the owner gave no size, the destination. Transform then reads the
 * connected types, has a list of steps computed from sizes, aspect ratios and settings, and runs
 * it per frame, handing one picture description from step to step until the last step writes the
 * output sample. Scalers and buffers are kept per step and reused until a setter or a type carried
 * by a sample raises the geometry flag. When the list comes down to a plain copy, Receive passes
 * later input samples on without entering Transform.
 */
#include "graphs/VideoResizeFilter.h"

#include "engine/dshow/GraphUtils.h"
#include "foundation/log/LogClient.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/Codes.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bnx {

using namespace platform::dshow;

const CLSID CLSID_VideoResizeFilter = MakeGuid("F966DC3D-D7C1-44EC-A4D8-2CDB90D5A6C9");

namespace {

constexpr int kResizeLogCategory = 45;

#define RESIZE_LOG(...) g_log.PrintA(0, kResizeLogCategory, __VA_ARGS__)

// The constructor is there for its side effect: the namespace-scope object below runs it during
// static initialisation, which enters the filter in the class table.
struct ResizeRegistration {
    ResizeRegistration()
    {
        platform::com::RegisterClass(CLSID_VideoResizeFilter, "BNX Video Resizer", &CVideoResizeFilter::CreateInstance);
    }
};
const ResizeRegistration g_resizeRegistration;

// For log lines. RGBA32 prints as "RGB32/A" because PixelFormatOfSubtype maps both the RGB32 and
// the ARGB32 subtype to it.
const char* FormatName(PixelFormat format)
{
    switch (format) {
    case PixelFormat::YUV420P:
        return "IYUV";
    case PixelFormat::YUV422:
        return "YUY2";
    case PixelFormat::RGB24:
        return "RGB24";
    case PixelFormat::BGR24:
        return "BGR24";
    case PixelFormat::RGBA32:
        return "RGB32/A";
    default:
        return "<Unknown>";
    }
}

// Tells the formats whose sample rows are padded to four bytes from the YUV ones. It covers just
// the two RGB values that PixelFormatOfSubtype can return.
bool IsRgb(PixelFormat format)
{
    return format == PixelFormat::BGR24 || format == PixelFormat::RGBA32;
}

// For packed RGB only: whatever is not RGBA32 gives 3, YUV included, so the format has to be known
// as RGB before the result is used.
int BytesPerPixel(PixelFormat format)
{
    return format == PixelFormat::RGBA32 ? 4 : 3;
}

// Bytes of one picture as it lies in a sample: DIB rows (4-byte aligned) for RGB, packed
// rows and planes for YUV. -1 for sizes outside the filter's range.
int64_t SamplePictureSize(PixelFormat format, int64_t width, int64_t height)
{
    // The range test stands before the arithmetic because the RGB case narrows the row's bit count
    // to a DWORD, and callers later narrow the result to 32 bits.
    if (width <= 0 || height <= 0 || width > kMaxResizeDimension || height > kMaxResizeDimension)
        return -1;
    switch (format) {
    case PixelFormat::YUV420P:
        // Chroma sides round up, so an odd picture keeps its last column and row: 5 x 3 gives 15
        // luma bytes and twice 3 * 2 chroma bytes, 27 in total.
        return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    case PixelFormat::YUV422:
        // Two pixels share four bytes, so an odd width is rounded up to a whole pair: 5 pixels
        // take 3 * 4 = 12 bytes per row.
        return ((width + 1) / 2) * 4 * height;
    case PixelFormat::BGR24:
    case PixelFormat::RGBA32:
        // WIDTHBYTES takes bits and rounds up to whole DWORDs: 5 pixels of BGR24 are 120 bits, or
        // 15 bytes, and become a row of 16 bytes.
        return int64_t(WIDTHBYTES(DWORD(width * BytesPerPixel(format) * 8))) * height;
    default:
        return -1;
    }
}

// The bitmap header of a VideoInfo or VideoInfo2 block, or null when the block is too short.
const BITMAPINFOHEADER* BitmapHeader(const AM_MEDIA_TYPE& mt)
{
    if (!mt.pbFormat)
        return nullptr;
    // The format type alone does not prove that the block is long enough, so the length is tested
    // before the cast. The pointer returned points into the caller's media type and is good only
    // as long as that format block lives.
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
}

// Reads the time per frame in units of 100 ns, so 25 frames per second is 400000. 0 stands for
// unknown, and GetMediaType then neither compares it nor reports a mismatch.
REFERENCE_TIME FrameDuration(const AM_MEDIA_TYPE& mt)
{
    if (!mt.pbFormat)
        return 0;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->AvgTimePerFrame;
    return 0;
}

// Empty means the all-zero rectangle by which a media type leaves it unstated. A rectangle such as
// {10, 10, 10, 10} has no area but counts as stated here.
bool RectIsEmpty(const RECT& r)
{
    return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
}

// Points `picture` `left` columns and `top` rows into planar 4:2:0 `from`.
AVPictureHeader Window420(const AVPictureHeader& from, int32_t left, int32_t top)
{
    // The window shares the pixels and line sizes of `from`; only the start pointers move. With
    // left 16 and top 8, luma starts at column 16 of row 8 and chroma at column 8 of row 4. Halves
    // round down, so even offsets are what keeps luma and chroma aligned. A window owns nothing
    // and must not be handed to avpicture_free.
    AVPictureHeader w = from;
    w.data[0] = from.data[0] + ptrdiff_t(top) * from.linesize[0] + left;
    w.data[1] = from.data[1] + ptrdiff_t(top / 2) * from.linesize[1] + left / 2;
    w.data[2] = from.data[2] + ptrdiff_t(top / 2) * from.linesize[2] + left / 2;
    return w;
}

} // namespace

// NB is the answer for an unknown subtype. SamplePictureSize turns it into -1 and ReadOutputType
// refuses it, so callers need no test of their own.
PixelFormat PixelFormatOfSubtype(const GUID& subtype)
{
    if (subtype == MEDIASUBTYPE_IYUV)
        return PixelFormat::YUV420P;
    if (subtype == MEDIASUBTYPE_YUY2)
        return PixelFormat::YUV422;
    // This mapping is wider than what the pins take: CheckInputType lets RGB32 through but refuses
    // ARGB32.
    if (subtype == MEDIASUBTYPE_ARGB32 || subtype == MEDIASUBTYPE_RGB32)
        return PixelFormat::RGBA32;
    // MEDIASUBTYPE_RGB24 keeps its bytes in the order blue, green, red, hence BGR24 and not RGB24.
    if (subtype == MEDIASUBTYPE_RGB24)
        return PixelFormat::BGR24;
    return PixelFormat::NB;
}

// ---------------------------------------------------------------------------------------
// Pins

CVideoResizeFilter::CResizeFilterInputPinV::CResizeFilterInputPinV(CVideoResizeFilter* filter, HRESULT* phr)
    : CTransformInputPin("resize input pin", filter, phr, "Resize In")
{
}

// These types name only the kind of video and carry no format block. CheckInputType wants a bitmap
// header, so the upstream pin has to bring the complete type itself.
HRESULT CVideoResizeFilter::CResizeFilterInputPinV::GetMediaType(int iPosition, CMediaType* mt)
{
    static const GUID* const kSubtypes[] = {&MEDIASUBTYPE_IYUV, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB24,
                                            &MEDIASUBTYPE_RGB32};
    if (!mt)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    // The bound is the length of kSubtypes; a subtype added there needs this number raised, or it
    // is not offered.
    if (iPosition >= 4)
        return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(kSubtypes[iPosition]);
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Filter

CVideoResizeFilter::CVideoResizeFilter(const char* name, IUnknown* outer, HRESULT* phr)
    : CTransformFilter(name, outer, CLSID_VideoResizeFilter)
{
    if (phr)
        *phr = S_OK;
}

CVideoResizeFilter::~CVideoResizeFilter()
{
    FreeResources();
}

platform::com::CUnknown* CVideoResizeFilter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CVideoResizeFilter("BNX Video Resizer", outer, phr);
}

// Creates the pins on first use and before the base class is asked for them, so that the input is
// the pin class above with its own type list. Each pin is tested separately, so one that exists is
// kept.
CBasePin* CVideoResizeFilter::GetPin(int n)
{
    if (!m_pInput || !m_pOutput) {
        HRESULT hr = S_OK;
        if (!m_pInput)
            m_pInput = new CResizeFilterInputPinV(this, &hr);
        if (!m_pOutput)
            m_pOutput = new CTransformOutputPin("resize output pin", this, &hr, "Resize Out");
    }
    return CTransformFilter::GetPin(n);
}

// A null argument leaves its part of the settings as it was. The source size and ratio are taken
// only when a destination comes with them. The new values reach the picture when the next
// Transform sees the raised flag and computes the geometry again.
HRESULT CVideoResizeFilter::SetResizeParams(const CBasicVideoInfo* source, const CBasicVideoInfo* dest,
                                            const CVideoCroppingInfo* crop, const CVideoResizeInfo* resize,
                                            REFERENCE_TIME frameDuration)
{
    CAutoLock lock(&m_csFilter);
    if (source && dest) {
        m_SourceSize.m_iWidth = source->m_iWidth;
        m_SourceSize.m_iHeight = source->m_iHeight;
        m_dSourceAspectRatio = source->m_dAspectRatio;
    }
    if (dest) {
        // A width above 0 together with a height other than -1 is this class's test for a known
        // destination. A size that fails it is ignored here, while the aspect ratio below is still
        // taken.
        if (dest->m_iWidth > 0 && dest->m_iHeight != -1) {
            m_DestSize.m_iWidth = dest->m_iWidth;
            m_DestSize.m_iHeight = dest->m_iHeight;
        }
        m_dDestAspectRatio = dest->m_dAspectRatio;
    }
    if (crop)
        m_CroppingInfo.CopyFrom(*crop);
    if (resize) {
        // 0.0 means no override. This comes after the source block so that a ratio given with the
        // resize settings wins over the one in `source`.
        if (resize->m_dAspectRatio != 0.0)
            m_dSourceAspectRatio = resize->m_dAspectRatio;
        m_ResizeInfo.m_bFit = resize->m_bFit;
        m_ResizeInfo.m_bKeepPictureAspect = resize->m_bKeepPictureAspect;
        m_ResizeInfo.m_bCropToFill = resize->m_bCropToFill;
        m_ResizeInfo.m_bCustomSize = resize->m_bCustomSize;
        m_ResizeInfo.m_iCustomWidth = resize->m_iCustomWidth;
        m_ResizeInfo.m_iCustomHeight = resize->m_iCustomHeight;
    }
    m_rtExpectedFrameDuration = frameDuration;
    m_bGeometryChanged = true;
    return 0;
}

void CVideoResizeFilter::SetSourceAspectRatio(double ratio)
{
    RESIZE_LOG("Source aspect ratio changed: %.4f\n", ratio);
    // The ratio is stored before the flag is raised. The other way round, a frame falling between
    // the two would use up the flag, rebuild with the old ratio and leave the new one unused.
    m_dSourceAspectRatio = ratio;
    // The aspect scaler and its buffer were made for the old ratio: rebuild at the next frame.
    m_bGeometryChanged = true;
}

// Used for negotiation, and again through ReadInputType for types that a sample carries. It
// changes no state, so it can be asked about a type at any time.
HRESULT CVideoResizeFilter::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    if (mtIn->majortype != MEDIATYPE_Video || !mtIn->bFixedSizeSamples) {
        RESIZE_LOG("\t\t\t... rejected: no video or variable size\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (mtIn->subtype != MEDIASUBTYPE_IYUV && mtIn->subtype != MEDIASUBTYPE_YUY2 &&
        mtIn->subtype != MEDIASUBTYPE_RGB32 && mtIn->subtype != MEDIASUBTYPE_RGB24) {
        RESIZE_LOG("\t\t\t... rejected: unsupported media subtype.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const BITMAPINFOHEADER* bmi = BitmapHeader(*mtIn);
    if (!bmi) {
        RESIZE_LOG("\t\t\t... rejected: unknown format type.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Sizes come from files: refuse what the picture arithmetic cannot hold, and a stated
    // image size that is smaller than the picture (0 leaves it unstated, as RGB types may).
    const int64_t width = bmi->biWidth;
    // A negative height marks a top-down picture, so the size is its absolute value. Widening to
    // 64 bits first matters for the lowest 32-bit value, whose absolute value does not fit in 32
    // bits.
    const int64_t height = std::llabs(int64_t(bmi->biHeight));
    const int64_t picture = SamplePictureSize(PixelFormatOfSubtype(mtIn->subtype), width, height);
    // For IYUV at 320 x 240 the picture takes 115200 bytes: a stated 115199 is refused, a larger
    // size passes as slack, and 0 passes as unstated.
    if (picture < 0 || (bmi->biSizeImage != 0 && bmi->biSizeImage < picture)) {
        RESIZE_LOG("\t\t\t... rejected: bad frame size %" PRId64 " x %" PRId64 " (%u bytes).\n", width, height,
                   unsigned(bmi->biSizeImage));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    RESIZE_LOG("\t\t\t... acceptable\n");
    return S_OK;
}

// Input and output are not compared with each other in size or format, since the steps of
// Transform bridge the difference. What is checked is that each side is usable and that the output
// rectangles agree with the destination.
HRESULT CVideoResizeFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    if (!mtIn || !mtOut)
        return E_POINTER;
    if (CheckInputType(mtIn) != S_OK) {
        RESIZE_LOG("CheckTransform: input type invalid!\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (mtOut->majortype != MEDIATYPE_Video || !mtOut->bFixedSizeSamples) {
        RESIZE_LOG("\t\t\t... rejected: unknown type or variable size.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (mtOut->subtype != MEDIASUBTYPE_IYUV && mtOut->subtype != MEDIASUBTYPE_YUY2) {
        RESIZE_LOG("\t\t\t... rejected: only IYUV or YUY2 supported.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (mtOut->formattype != FORMAT_VideoInfo) {
        RESIZE_LOG("\t\t\t... rejected: only FORMAT_VideoInfo supported.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const bool destSet = m_DestSize.m_iWidth > 0 && m_DestSize.m_iHeight != -1;
    // A type without a format block is accepted only while the destination is unknown, which
    // matches GetMediaType: it offers such a bare type when it has no size to state. Once the size
    // is known, the type must carry it.
    if (!mtOut->pbFormat || mtOut->cbFormat == 0)
        return destSet ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
    if (mtOut->cbFormat < sizeof(VIDEOINFOHEADER)) {
        RESIZE_LOG("\t\t\t... rejected: only FORMAT_VideoInfo supported.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mtOut->pbFormat);
    const int64_t bufferWidth = vih->bmiHeader.biWidth;
    const int64_t bufferHeight = std::llabs(int64_t(vih->bmiHeader.biHeight));
    if (SamplePictureSize(PixelFormatOfSubtype(mtOut->subtype), bufferWidth, bufferHeight) < 0) {
        RESIZE_LOG("\t\t\t... rejected: bad frame size %" PRId64 " x %" PRId64 ".\n", bufferWidth, bufferHeight);
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Before the destination is known, the proposed picture is the destination.
    RECT whole{0, 0, LONG(bufferWidth), LONG(bufferHeight)};
    // The rectangles are measured against the destination and not against the buffer. With a
    // destination of 720 x 576, a type of 736 x 576 passes if its rectangles are all zero or {0,
    // 0, 720, 576}, and fails if they say 736.
    if (destSet)
        whole = RECT{0, 0, m_DestSize.m_iWidth, std::abs(m_DestSize.m_iHeight)};
    if (!RectIsEmpty(vih->rcSource) && !(vih->rcSource == whole)) {
        RESIZE_LOG("\t\t\t... rejected: source rectangle does not match\n");
        return VFW_E_INVALIDMEDIATYPE;
    }
    if (!RectIsEmpty(vih->rcTarget) && !(vih->rcTarget == whole)) {
        RESIZE_LOG("\t\t\t... rejected: target rectangle does not match\n");
        return VFW_E_INVALIDMEDIATYPE;
    }
    // A buffer of another size is no reason to refuse: ReadOutputType keeps its size apart from
    // the destination, and the geometry is computed from both.
    if (destSet && (bufferWidth != m_DestSize.m_iWidth || bufferHeight != std::abs(m_DestSize.m_iHeight)))
        RESIZE_LOG("Format change proposed by downstream filters %s %d x %d acceptable!\n",
                   FormatName(PixelFormatOfSubtype(mtOut->subtype)), int(bufferWidth), int(bufferHeight));
    return S_OK;
}

HRESULT CVideoResizeFilter::GetMediaType(int iPosition, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 1)
        return VFW_S_NO_MORE_ITEMS;
    const CMediaType& input = m_pInput->CurrentMediaType();
    const REFERENCE_TIME inputDuration = FrameDuration(input);
    // Asking for a type has a lasting effect: with no destination set, the input size is written
    // into m_DestSize, and from then on CheckTransform and ReadOutputType treat it as the set
    // destination.
    if (!(m_DestSize.m_iWidth > 0 && m_DestSize.m_iHeight != -1)) {
        if (const BITMAPINFOHEADER* bmi = BitmapHeader(input)) {
            m_DestSize.m_iWidth = bmi->biWidth;
            m_DestSize.m_iHeight = std::abs(bmi->biHeight);
        }
    }
    // The duration the owner expects wins over that of the input. A mismatch, such as 400000
    // against 333333, is logged but does not stop the connection.
    REFERENCE_TIME duration = m_rtExpectedFrameDuration;
    if (duration == 0)
        duration = inputDuration;
    else if (inputDuration != 0 && inputDuration != duration)
        g_log.PrintA(1, kResizeLogCategory, "EXCEPTION: input FPS %12" PRId64 " does not match with expected FPS %12" PRId64
                                      "\n",
                     inputDuration, duration);

    // Every picture is worked on in planar 4:2:0, so that format is offered first, and a 4:2:0
    // source reaches an encoder that takes it without two conversions on the way; a YUY2
    // source keeps YUY2 first, as it may reach its writer untouched.
    const bool yuy2FirstOffered = input.subtype == MEDIASUBTYPE_YUY2;
    // For a YUY2 input, position 0 gives true == true, so YUY2, and position 1 gives IYUV. For
    // other inputs, position 0 gives true == false, so IYUV, and position 1 gives YUY2.
    const bool yuy2 = (iPosition == 0) == yuy2FirstOffered;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(yuy2 ? &MEDIASUBTYPE_YUY2 : &MEDIASUBTYPE_IYUV);
    mt->SetFormatType(&FORMAT_VideoInfo);
    const int32_t width = m_DestSize.m_iWidth;
    // The stored height may be negative, but the offered type states a positive one, and the
    // rectangles and image size are built from the same value.
    const int32_t height = std::abs(m_DestSize.m_iHeight);
    const int64_t imageSize =
        SamplePictureSize(yuy2 ? PixelFormat::YUV422 : PixelFormat::YUV420P, width, height);
    if (imageSize < 0)
        return S_OK;   // no destination size: only the kind of type is offered
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    vih->rcSource = RECT{0, 0, width, height};
    vih->rcTarget = RECT{0, 0, width, height};
    vih->AvgTimePerFrame = duration;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    // Average bits per pixel: YUY2 has 16; 4:2:0 has 8 for luma and 4 for its two quarter-size
    // chroma planes. An IYUV picture of 720 x 576 therefore takes 622080 bytes.
    vih->bmiHeader.biBitCount = yuy2 ? 16 : 12;
    vih->bmiHeader.biCompression = yuy2 ? 0x32595559 : 0x56555949;
    vih->bmiHeader.biSizeImage = DWORD(imageSize);
    mt->SetTemporalCompression(0);
    mt->SetSampleSize(ULONG(imageSize));
    return S_OK;
}

HRESULT CVideoResizeFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    if (!allocator || !request)
        return E_POINTER;
    const CMediaType& out = m_pOutput->CurrentMediaType();
    LONG size = LONG(out.GetSampleSize());
    // The sample size and the header's image size are separate fields of the type, and the
    // downstream side may have stated just one of them. The larger is used so that the buffer
    // holds the picture either way.
    if (const BITMAPINFOHEADER* bmi = BitmapHeader(out))
        if (LONG(bmi->biSizeImage) > size)
            size = LONG(bmi->biSizeImage);
    if (size <= 0)
        return E_FAIL;
    // The count and size replace whatever the request held; of the caller's wishes only an
    // alignment of 1 or more is kept.
    request->cBuffers = 3;
    request->cbBuffer = size;
    if (request->cbAlign < 1)
        request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked, so the granted size is what
    // counts. More than asked is fine.
    if (actual.cbBuffer < size)
        return E_FAIL;
    return S_OK;
}

// Takes over the source side of a type. The type is checked again because one carried by a sample
// has not passed through the connection, and the checks come before the first assignment, so a
// refused type leaves the previous state whole.
bool CVideoResizeFilter::ReadInputType(const CMediaType& mt)
{
    const BITMAPINFOHEADER* bmi = BitmapHeader(mt);
    if (!bmi || CheckInputType(&mt) != S_OK)
        return false;
    m_SourcePixelFormat = PixelFormatOfSubtype(mt.subtype);
    m_SourceSize.m_iWidth = bmi->biWidth;
    m_SourceSize.m_iHeight = std::abs(bmi->biHeight);
    // In a bitmap header a positive height means that the bottom row comes first. The sign is lost
    // in the size above, so it is kept here for the geometry.
    m_bSourceBottomUp = bmi->biHeight > 0;
    // A plain VideoInfo type says nothing of the picture aspect: the ratio the owner set stays.
    if (mt.formattype == FORMAT_VideoInfo2) {
        const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
        // Both parts must be non-zero, which rules out a division by zero and leaves the present
        // ratio when the type does not state one. 16 and 9 give about 1.78.
        if (vih2->dwPictAspectRatioX != 0 && vih2->dwPictAspectRatioY != 0)
            m_dSourceAspectRatio = double(vih2->dwPictAspectRatioX) / double(vih2->dwPictAspectRatioY);
    }
    RESIZE_LOG("Input type set for VideoResizeFilter ... \n");
    return true;
}

// Takes over the output side of a type. The destination is filled in only if it is still unknown,
// while the buffer size follows each type read: with a destination of 720 x 576, a new type of 736
// x 576 changes just the buffer.
bool CVideoResizeFilter::ReadOutputType(const CMediaType& mt)
{
    const PixelFormat format = PixelFormatOfSubtype(mt.subtype);
    if (format != PixelFormat::YUV420P && format != PixelFormat::YUV422)
        return false;
    m_OutputPixelFormat = format;
    const bool destSet = m_DestSize.m_iWidth > 0 && m_DestSize.m_iHeight != -1;
    if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        if (!destSet) {
            m_DestSize.m_iWidth = vih->bmiHeader.biWidth;
            m_DestSize.m_iHeight = std::abs(vih->bmiHeader.biHeight);
        }
        m_rcOutputTarget = vih->rcTarget;
        m_iOutputBufferWidth = vih->bmiHeader.biWidth;
        m_iOutputBufferHeight = std::abs(vih->bmiHeader.biHeight);
    } else {
        // Without a readable header the buffer is taken to be exactly the destination, with no
        // target rectangle.
        m_rcOutputTarget = RECT{};
        m_iOutputBufferWidth = m_DestSize.m_iWidth;
        m_iOutputBufferHeight = std::abs(m_DestSize.m_iHeight);
    }
    RESIZE_LOG("Output type set for VideoResizeFilter ... \n");
    return true;
}

// Releases what was made for the present geometry: scalers, converters, step buffers and the spare
// output picture. The close calls are made for each step, whether or not it created a scaler or
// converter, whereas a buffer is freed only if `allocated` says that it is ours.
void CVideoResizeFilter::FreeResources()
{
    CAVHelper* helper = GetAVHelper();
    for (StepResources& r : m_Resources) {
        if (helper) {
            helper->img_resample_close(r.scaler);
            helper->img_convert_close(r.converter);
            if (r.allocated)
                helper->avpicture_free(&r.buffer);
        }
    }
    m_Resources.clear();
    if (m_bFinalAllocated && helper)
        helper->avpicture_free(&m_FinalPicture);
    // Clearing the flag makes WriteOutput allocate again, at the size and format of the next
    // geometry.
    m_bFinalAllocated = false;
}

void CVideoResizeFilter::LogSetup() const
{
    RESIZE_LOG("%s %dx%d (A.R. %.2f) -> %s %dx%d Effective: %dx%d (A.R. %.2f)\n", FormatName(m_SourcePixelFormat),
               m_SourceSize.m_iWidth, m_SourceSize.m_iHeight, m_dSourceAspectRatio.load(),
               FormatName(m_OutputPixelFormat), m_DestSize.m_iWidth, m_DestSize.m_iHeight, m_Geometry.displayWidth,
               m_DestSize.m_iHeight, m_dDestAspectRatio);
    const CVideoCroppingInfo& c = m_CroppingInfo;
    if (c.m_iCropTop || c.m_iCropBottom || c.m_iCropLeft || c.m_iCropRight || c.m_iPadTop || c.m_iPadBottom ||
        c.m_iPadLeft || c.m_iPadRight) {
        RESIZE_LOG("Crop top[%d], bottom[%d], left[%d], right[%d]\n", c.m_iCropTop, c.m_iCropBottom, c.m_iCropLeft,
                   c.m_iCropRight);
        RESIZE_LOG("Pad  top[%d], bottom[%d], left[%d], right[%d]\n", c.m_iPadTop, c.m_iPadBottom, c.m_iPadLeft,
                   c.m_iPadRight);
    }
    if (m_ResizeInfo.m_bFit)
        RESIZE_LOG("Fit, Keep Picture Aspect Ratio[%s], Margins[%s]\n", m_ResizeInfo.m_bKeepPictureAspect ? "Y" : "N",
                   m_ResizeInfo.m_bCropToFill ? "N" : "Y");
    else
        RESIZE_LOG("Center, custom size[%s] (%dx%d)\n", m_ResizeInfo.m_bCustomSize ? "Y" : "N",
                   m_ResizeInfo.m_iCustomWidth, m_ResizeInfo.m_iCustomHeight);
    // The reason is logged once, at the rebuild. Later frames fail in Transform without repeating
    // it, until something raises the geometry flag again.
    if (!m_Geometry.valid)
        RESIZE_LOG("EXCEPTION: no picture can be made: %s\n", m_Geometry.error.c_str());
}

// Paints only the border, so it can run before the picture is placed. With a 720 x 576 picture,
// top 72 and an inner 720 x 432, luma rows 0 to 71 and 504 to 575 are filled, and chroma rows 0 to
// 35 and 252 to 287.
void CVideoResizeFilter::FillPadding(AVPictureHeader& picture, int32_t width, int32_t height, int32_t left,
                                     int32_t top, int32_t innerWidth, int32_t innerHeight) const
{
    // Fills the whole picture except the inner rectangle (chroma: the rectangle halved).
    const uint8_t colour[3] = {uint8_t(m_CroppingInfo.m_iPadColorY), uint8_t(m_CroppingInfo.m_iPadColorU),
                               uint8_t(m_CroppingInfo.m_iPadColorV)};
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane ? 1 : 0;
        // Plane sizes round up when halved, as the buffers do, so the last chroma column and row
        // of an odd size are reached. The offsets below round down, in line with Window420.
        const int32_t pw = (width + shift) >> shift, ph = (height + shift) >> shift;
        const int32_t l = left >> shift, t = top >> shift;
        const int32_t iw = (innerWidth + shift) >> shift, ih = (innerHeight + shift) >> shift;
        for (int32_t y = 0; y < ph; ++y) {
            uint8_t* row = picture.data[plane] + ptrdiff_t(y) * picture.linesize[plane];
            // Rows above and below the inner rectangle are filled across; rows beside it get just
            // their left and right ends, with the lengths held inside the plane.
            if (y < t || y >= t + ih) {
                std::memset(row, colour[plane], size_t(pw));
                continue;
            }
            if (l > 0)
                std::memset(row, colour[plane], size_t(std::min(l, pw)));
            if (l + iw < pw)
                std::memset(row + l + iw, colour[plane], size_t(pw - l - iw));
        }
    }
}

// Gives the buffer of a step, allocating it on the first call. Format and size count only then,
// which holds because a new geometry goes through FreeResources first. The step owns the buffer,
// and the pointer is good until m_Resources is rebuilt.
AVPictureHeader* CVideoResizeFilter::StepBuffer(size_t index, PixelFormat format, int32_t width, int32_t height)
{
    StepResources& r = m_Resources[index];
    if (!r.allocated) {
        CAVHelper* helper = GetAVHelper();
        if (!helper || helper->avpicture_alloc(&r.buffer, format, width, height) < 0)
            return nullptr;
        r.allocated = true;
    }
    return &r.buffer;
}

// The short way for frames that need no change: the input sample itself goes downstream, with no
// output buffer fetched and nothing copied. Whatever is in doubt goes to the base class and so on
// to Transform, which reports the errors and rebuilds the geometry.
HRESULT CVideoResizeFilter::Receive(IMediaSample* in)
{
    // The geometry is only known once a frame went through Transform; a changed geometry, a
    // type carried by the sample or a sample shorter than its picture take that way again.
    if (!in || !m_bFormatsRead || !m_bIdentity || m_bGeometryChanged)
        return CTransformFilter::Receive(in);
    AM_MEDIA_TYPE* carried = nullptr;
    if (in->GetMediaType(&carried) == S_OK && carried) {
        // The type returned is a copy that the caller has to free. Freeing it here loses nothing,
        // as Transform asks the sample again.
        DeleteMediaType(carried);
        return CTransformFilter::Receive(in);
    }
    const int64_t needed = SamplePictureSize(m_SourcePixelFormat, m_SourceSize.m_iWidth, m_SourceSize.m_iHeight);
    // The data length is capped by the buffer size, so a length overstated by the sample cannot
    // pass for a full picture.
    if (std::min(in->GetActualDataLength(), in->GetSize()) < needed)
        return CTransformFilter::Receive(in);
    // The sample keeps its own times and flags; downstream only reads it, as it would our copy.
    ++m_iPassedThrough;
    return m_pOutput->Deliver(in);
}

HRESULT CVideoResizeFilter::Transform(IMediaSample* in, IMediaSample* out)
{
    if (!in || !out)
        return E_POINTER;
    CAVHelper* helper = GetAVHelper();
    if (!helper)
        return E_OUTOFMEMORY;

    // Connection types: on the first frame, and whenever a sample carries a new one.
    if (!m_bFormatsRead) {
        // The flag below is set only after both types were read, so a failure here is tried again
        // with the next frame.
        if (!ReadInputType(m_pInput->CurrentMediaType()) || !ReadOutputType(m_pOutput->CurrentMediaType())) {
            RESIZE_LOG("EXCEPTION: connection types cannot be read\n");
            return E_FAIL;
        }
        m_bFormatsRead = true;
        m_bGeometryChanged = true;
    }
    AM_MEDIA_TYPE* carried = nullptr;
    if (in->GetMediaType(&carried) == S_OK && carried) {
        RESIZE_LOG("Dynamic type change requested from upstream filter: \n");
        // CMediaType takes its own copy, so the carried type can be freed straight after, on
        // success and on failure alike.
        const bool ok = ReadInputType(CMediaType(*carried));
        DeleteMediaType(carried);
        if (!ok)
            return E_FAIL;
        m_bGeometryChanged = true;
    }
    // The pointer was freed above if the input carried a type. It is cleared so that the test
    // after the next call cannot see the old address.
    carried = nullptr;
    if (out->GetMediaType(&carried) == S_OK && carried) {
        RESIZE_LOG("Dynamic type change requested from downstream filter: \n");
        const bool ok = ReadOutputType(CMediaType(*carried));
        DeleteMediaType(carried);
        if (!ok)
            return E_FAIL;
        m_bGeometryChanged = true;
    }

    // The flag is cleared before the settings are read. If a setter changes something during the
    // rebuild, it raises the flag again and the next frame rebuilds once more; clearing it at the
    // end would lose that change.
    if (m_bGeometryChanged.exchange(false)) {
        // The old buffers and scalers have the old sizes, and StepBuffer would go on handing them
        // out if they stayed.
        FreeResources();
        ResizeGeometryInput g;
        g.sourceFormat = m_SourcePixelFormat;
        g.sourceWidth = m_SourceSize.m_iWidth;
        g.sourceHeight = m_SourceSize.m_iHeight;
        g.sourceBottomUp = m_bSourceBottomUp;
        g.sourceAspect = m_dSourceAspectRatio;
        g.destWidth = m_DestSize.m_iWidth;
        g.destHeight = std::abs(m_DestSize.m_iHeight);
        g.destAspect = m_dDestAspectRatio;
        g.outputFormat = m_OutputPixelFormat;
        g.bufferWidth = m_iOutputBufferWidth;
        g.bufferHeight = m_iOutputBufferHeight;
        g.targetLeft = m_rcOutputTarget.left;
        g.targetTop = m_rcOutputTarget.top;
        g.targetRight = m_rcOutputTarget.right;
        g.targetBottom = m_rcOutputTarget.bottom;
        g.crop = m_CroppingInfo;
        g.resize = m_ResizeInfo;
        m_Geometry = JoinScaleSteps(ComputeResizeGeometry(g));
        // One empty entry per step, under the same index: RunStep finds the scaler, converter and
        // buffer of step i in m_Resources[i].
        m_Resources.assign(m_Geometry.steps.size(), StepResources{});
        // A lone Output step with equal formats would just copy the picture, and that is what lets
        // Receive skip Transform. A YUY2 to IYUV conversion of equal size may also be a lone step,
        // but it fails the format test.
        m_bIdentity = m_Geometry.valid && m_Geometry.steps.size() == 1 &&
                      m_Geometry.steps[0].kind == ResizeStep::Output && m_SourcePixelFormat == m_OutputPixelFormat;
        ++m_iRebuilds;
        LogSetup();
    }
    // The flag is already cleared, so an impossible geometry is not computed anew per frame; the
    // frames fail here until a setting or type changes.
    if (!m_Geometry.valid)
        return E_FAIL;

    // The input buffer as a picture of the source format; nothing past its data is read.
    BYTE* data = nullptr;
    if (FAILED(in->GetPointer(&data)) || !data)
        return E_FAIL;
    const int64_t needed = SamplePictureSize(m_SourcePixelFormat, m_SourceSize.m_iWidth, m_SourceSize.m_iHeight);
    const LONG length = std::min(in->GetActualDataLength(), in->GetSize());
    // The steps read the full picture by its dimensions without looking at the length again, so a
    // short sample has to be stopped here.
    if (needed < 0 || length < needed) {
        RESIZE_LOG("EXCEPTION: input sample of %d bytes is shorter than its picture (%" PRId64 " bytes)\n", int(length),
                   needed);
        return E_FAIL;
    }
    // The first picture lies in the input sample's own memory and is not copied. Steps that make a
    // new picture write to their own buffers and then point this description at them.
    Picture picture;
    picture.format = m_SourcePixelFormat;
    picture.width = m_SourceSize.m_iWidth;
    picture.height = m_SourceSize.m_iHeight;
    // RGB rows in a sample are padded to four bytes, while avpicture_fill lays rows out without
    // gaps. At 5 pixels of BGR24 it would step 15 bytes instead of 16, and the picture would
    // slant.
    if (IsRgb(picture.format)) {
        picture.header.data[0] = data;
        picture.header.linesize[0] = int(WIDTHBYTES(DWORD(picture.width * BytesPerPixel(picture.format) * 8)));
    } else if (helper->avpicture_fill(&picture.header, data, picture.format, picture.width, picture.height) < 0) {
        return E_FAIL;
    }

    // The order of the list matters, as each step reads what the one before left in `picture`. The
    // first result other than S_OK ends the frame, before the sample properties are copied.
    for (size_t i = 0; i < m_Geometry.steps.size(); ++i) {
        HRESULT hr = RunStep(i, m_Geometry.steps[i], picture, out);
        if (hr != S_OK)
            return hr;
    }
    CopySampleProperties(in, out);
    RESIZE_LOG("Resizing finished!\n");
    return S_OK;
}

// Runs one step and leaves `picture` describing its result. Flip and ConvertIn keep the size and
// return at once; scaling, cropping and padding fall through to the end, where the new size is
// set. These work on planar 4:2:0, so a source in another format needs ConvertIn ahead of them in
// the list.
HRESULT CVideoResizeFilter::RunStep(size_t index, const ResizeStep& step, Picture& picture, IMediaSample* out)
{
    CAVHelper& helper = *GetAVHelper();
    StepResources& res = m_Resources[index];
    const PixelFormat yuv = m_WorkingPixelFormat;
    // Has to be read before StepBuffer is called, since that sets `allocated`. It is true on the
    // first frame of a geometry, when the border still needs its colour.
    const bool fresh = !res.allocated;
    switch (step.kind) {
    case ResizeStep::Flip: {
        RESIZE_LOG("Flipping the bitmap ... \n");
        AVPictureHeader* buffer = StepBuffer(index, picture.format, step.inWidth, step.inHeight);
        if (!buffer)
            return E_OUTOFMEMORY;
        // Only the pixel bytes of a row are copied, without the padding, because the buffer may
        // have another line size than the sample.
        const size_t row = size_t(BytesPerPixel(picture.format)) * size_t(step.inWidth);
        // Row y is taken from inHeight - 1 - y: with 4 rows, 0 comes from 3, 1 from 2, 2 from 1
        // and 3 from 0. Going through a second buffer spares swapping rows in place, which would
        // alter the input sample.
        for (int32_t y = 0; y < step.inHeight; ++y)
            std::memcpy(buffer->data[0] + ptrdiff_t(y) * buffer->linesize[0],
                        picture.header.data[0] + ptrdiff_t(step.inHeight - 1 - y) * picture.header.linesize[0], row);
        picture.header = *buffer;
        return S_OK;
    }
    case ResizeStep::ConvertIn: {
        AVPictureHeader* buffer = StepBuffer(index, yuv, step.inWidth, step.inHeight);
        if (!buffer)
            return E_OUTOFMEMORY;
        // The converter is kept in the step's resources, so later frames can reuse it;
        // FreeResources closes it.
        if (helper.img_convert_cached(&res.converter, buffer, yuv, &picture.header, picture.format, step.inWidth,
                                      step.inHeight) != 0) {
            RESIZE_LOG("pixel format conversion not handled\n");
            return E_FAIL;
        }
        picture.header = *buffer;
        picture.format = yuv;
        return S_OK;
    }
    // The four kinds differ only in what they log. The work is the same: `bands` are cut off the
    // source and `margins` are left free in the output, both built into the scaler.
    case ResizeStep::Aspect:
    case ResizeStep::Fit:
    case ResizeStep::CustomSize:
    case ResizeStep::DestScale: {
        if (step.kind == ResizeStep::Aspect)
            RESIZE_LOG("Resizing the sample according to source aspect ratio (%.2f) to %dx%d  ... \n",
                       m_dSourceAspectRatio.load(), step.outWidth, step.outHeight);
        else if (step.kind == ResizeStep::Fit)
            RESIZE_LOG("Fitting raw destination size: %dx%d -> %dx%d\n", step.inWidth, step.inHeight, step.outWidth,
                       step.outHeight);
        else if (step.kind == ResizeStep::DestScale)
            RESIZE_LOG("Fitting actual destination size: %dx%d -> %dx%d\n", step.inWidth, step.inHeight,
                       step.outWidth, step.outHeight);
        // The scaler is made at the first frame and fixed to these sizes, bands and margins. It
        // can be reused without a check because a change in them comes with a rebuild, which
        // closes it.
        if (!res.scaler) {
            res.scaler = helper.img_resample_full_init(step.outWidth, step.outHeight, step.inWidth, step.inHeight,
                                                       step.bands.top, step.bands.bottom, step.bands.left,
                                                       step.bands.right, step.margins.top, step.margins.bottom,
                                                       step.margins.left, step.margins.right);
            if (!res.scaler) {
                RESIZE_LOG("EXCEPTION: no scaler for %dx%d -> %dx%d\n", step.inWidth, step.inHeight, step.outWidth,
                           step.outHeight);
                return E_FAIL;
            }
        }
        AVPictureHeader* buffer = StepBuffer(index, yuv, step.outWidth, step.outHeight);
        if (!buffer)
            return E_OUTOFMEMORY;
        if (step.margins.Any()) {
            RESIZE_LOG("Padding: %d, %d, %d, %d  -> %dx%d\n", step.margins.top, step.margins.bottom,
                       step.margins.left, step.margins.right, step.outWidth, step.outHeight);
            // The scaler never writes the margins: colour them once per geometry.
            if (fresh)
                FillPadding(*buffer, step.outWidth, step.outHeight, step.margins.left, step.margins.top,
                            step.outWidth - step.margins.left - step.margins.right,
                            step.outHeight - step.margins.top - step.margins.bottom);
        }
        helper.img_resample(res.scaler, buffer, &picture.header);
        picture.header = *buffer;
        break;
    }
    case ResizeStep::PresetCrop:
    case ResizeStep::CentreCrop:
        if (step.kind == ResizeStep::PresetCrop)
            RESIZE_LOG("Cropping the sample according to preset CropInfo ... \n");
        // A window into the picture: the next step reads through it.
        picture.header = Window420(picture.header, step.bands.left, step.bands.top);
        break;
    case ResizeStep::PresetPad:
    case ResizeStep::CentrePad:
    case ResizeStep::BufferPad: {
        if (step.kind == ResizeStep::PresetPad)
            RESIZE_LOG("Padding the sample to %dx%d according to preset CropInfo ... \n", step.outWidth,
                       step.outHeight);
        else if (step.kind == ResizeStep::BufferPad)
            RESIZE_LOG("Padding to fit actual sample size: %dx%d -> %dx%d\n", step.inWidth, step.inHeight,
                       step.outWidth, step.outHeight);
        AVPictureHeader* buffer = StepBuffer(index, yuv, step.outWidth, step.outHeight);
        if (!buffer)
            return E_OUTOFMEMORY;
        // BufferPad places at the top left and keeps what fits; the others place inside margins.
        // Windows are read through their parent's line sizes, so a crop before needs no copy.
        const int32_t left = step.kind == ResizeStep::BufferPad ? 0 : step.margins.left;
        const int32_t top = step.kind == ResizeStep::BufferPad ? 0 : step.margins.top;
        // The copy is cut to the room left in the buffer. For BufferPad, 720 columns into 736
        // copies 720 and leaves 16 coloured at the right, while 720 into 704 drops the last 16.
        // For a picture of 432 rows placed at top 72 of 576, min(432, 504) keeps all rows.
        const int32_t width = std::min(step.inWidth, step.outWidth - left);
        const int32_t height = std::min(step.inHeight, step.outHeight - top);
        // Colouring on the first frame is enough: the copy below writes inside the inner
        // rectangle, and the buffer stays with the step.
        if (fresh)
            FillPadding(*buffer, step.outWidth, step.outHeight, left, top, width, height);
        AVPictureHeader inner = Window420(*buffer, left, top);
        helper.img_copy(&inner, &picture.header, yuv, width, height);
        picture.header = *buffer;
        break;
    }
    case ResizeStep::Output:
        // Returns directly: the result is in the output sample, and `picture` is not advanced.
        return WriteOutput(step, res, picture, out);
    }
    picture.width = step.outWidth;
    picture.height = step.outHeight;
    return S_OK;
}

// Ends the chain by writing the picture in the output format. Normally it goes straight into the
// sample's memory; if the sample is too small, it is made in m_FinalPicture and its leading bytes
// are copied.
HRESULT CVideoResizeFilter::WriteOutput(const ResizeStep& step, StepResources& res, const Picture& picture,
                                        IMediaSample* out)
{
    CAVHelper& helper = *GetAVHelper();
    const PixelFormat format = m_OutputPixelFormat;
    BYTE* dest = nullptr;
    if (FAILED(out->GetPointer(&dest)) || !dest)
        return E_FAIL;
    const int size = helper.avpicture_get_size(format, step.outWidth, step.outHeight);
    if (size <= 0)
        return E_FAIL;
    const LONG capacity = out->GetSize();
    // Shared by both ways out, which differ only in the target. Equal formats are copied plane by
    // plane; otherwise the step's converter is used and may fail, hence the bool.
    auto write = [&](AVPictureHeader* target) {
        if (format == picture.format) {
            helper.img_copy(target, &picture.header, format, step.outWidth, step.outHeight);
            return true;
        }
        RESIZE_LOG("Converting the sample's pixel format to %s ... \n", FormatName(format));
        if (helper.img_convert_cached(&res.converter, target, format, &picture.header, picture.format, step.outWidth,
                                      step.outHeight) != 0) {
            RESIZE_LOG("pixel format conversion not handled\n");
            return false;
        }
        return true;
    };
    if (size <= capacity) {
        AVPictureHeader target;
        // The target is just a description laid over the sample's buffer, so nothing has to be
        // freed.
        if (helper.avpicture_fill(&target, dest, format, step.outWidth, step.outHeight) < 0 || !write(&target))
            return E_FAIL;
        // The length is that of the picture and not of the buffer, which may be larger.
        out->SetActualDataLength(size);
        return S_OK;
    }
    // The downstream buffer cannot hold the picture: make it in our own and hand over the part
    // that fits.
    g_log.PrintA(1, kResizeLogCategory, "EXCEPTION: the size of actual data is bigger than the buffer size %d vs. %d\n", size,
                 int(capacity));
    // Allocated at the first short buffer and kept for the following frames. Its size and format
    // hold for the present geometry, and FreeResources drops it with the rest.
    if (!m_bFinalAllocated) {
        if (helper.avpicture_alloc(&m_FinalPicture, format, step.outWidth, step.outHeight) < 0)
            return E_OUTOFMEMORY;
        m_bFinalAllocated = true;
    }
    if (!write(&m_FinalPicture))
        return E_FAIL;
    // The planes lie one after another, so the end of the data is what is lost. An IYUV picture of
    // 320 x 240 in a buffer of 100000 bytes keeps its 76800 luma bytes, the 19200 of the first
    // chroma plane and 4000 of the second.
    if (capacity > 0)
        std::memcpy(dest, m_FinalPicture.data[0], size_t(capacity));
    // States the bytes really written, so that downstream does not read past them. The frame still
    // counts as a success and is delivered cut short.
    out->SetActualDataLength(capacity);
    return S_OK;
}

} // namespace bnx
