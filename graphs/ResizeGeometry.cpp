// The resize filter's geometry: from the connection types and the settings to the list of
// steps one frame goes through. Kept free of FFmpeg and logging so that it can be checked
// row by row.
#include "graphs/VideoResizeFilter.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace bnx {

namespace {

// Takes 64-bit values so that callers can test a sum before narrowing it; after a true result the
// cast to int32_t loses nothing.
bool SizeInRange(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kMaxResizeDimension && height <= kMaxResizeDimension;
}

// Planar 4:2:0 halves the chroma: odd values move up or left on the near edges and down or
// right on the far edges, so every band and margin is even.
void MakeEven(ResizeEdges& e)
{
    // The bit test also holds for negative odd numbers. Edges of 93 and 94 become 92 and 94, and
    // 249 and 249 become 248 and 250, so the sum of a pair can grow by one but never shrinks.
    if (e.top & 1)
        --e.top;
    if (e.left & 1)
        --e.left;
    if (e.bottom & 1)
        ++e.bottom;
    if (e.right & 1)
        ++e.right;
}

bool AnyNegative(const ResizeEdges& e)
{
    return e.top < 0 || e.bottom < 0 || e.left < 0 || e.right < 0;
}

std::string Edges(char tag, const ResizeEdges& e)
{
    // The longest text is the space and tag, four numbers of 11 characters and three slashes: 49
    // characters and the terminator.
    char text[64];
    std::snprintf(text, sizeof text, " %c%d/%d/%d/%d", tag, e.top, e.bottom, e.left, e.right);
    return text;
}

// Kinds that JoinScaleSteps may merge. A crop or pad between two scalings keeps them apart, since
// only neighbouring steps are compared.
bool IsScale(ResizeStep::Kind kind)
{
    return kind == ResizeStep::Aspect || kind == ResizeStep::Fit || kind == ResizeStep::CustomSize ||
           kind == ResizeStep::DestScale;
}

// `value` of a length `from` as a part of a length `to`, to the nearest.
int32_t ScaledPart(int32_t value, int32_t from, int32_t to)
{
    // Doubling both sides gives rounding in whole numbers for values that are not negative: 13 of
    // 480 in a length of 720 is 19.5 and becomes 20. `from` must not be 0, which Joined checks
    // first.
    return static_cast<int32_t>((int64_t(value) * to * 2 + from) / (int64_t(from) * 2));
}

// One scaling for a and b in a row, when b cuts no bands: bands of a's output fall between the
// source's pixels, and made even there they moved the picture by a pixel or two.
std::optional<ResizeStep> Joined(const ResizeStep& a, const ResizeStep& b)
{
    if (b.bands.Any())
        return std::nullopt;
    // The source area that a really reads and the target area that b really fills; the joined step
    // maps the first onto the second.
    const int32_t aInW = a.inWidth - a.bands.left - a.bands.right;
    const int32_t aInH = a.inHeight - a.bands.top - a.bands.bottom;
    const int32_t bOutW = b.outWidth - b.margins.left - b.margins.right;
    const int32_t bOutH = b.outHeight - b.margins.top - b.margins.bottom;
    if (aInW <= 0 || aInH <= 0 || bOutW <= 0 || bOutH <= 0 || a.outWidth <= 0 || a.outHeight <= 0 ||
        b.inWidth <= 0 || b.inHeight <= 0)
        return std::nullopt;
    ResizeStep joined = a;
    // Fit is the scaling kind whose description prints both bands and margins, and a joined step
    // can have both.
    joined.kind = ResizeStep::Fit;
    joined.outWidth = b.outWidth;
    joined.outHeight = b.outHeight;
    // a's margins are lengths of b's input, which b scales whole.
    joined.margins = b.margins;
    // Margins of 92 and 94 in a height of 720, scaled to 480, become 61 and 63, and MakeEven turns
    // them into 60 and 64.
    joined.margins.top += ScaledPart(a.margins.top, b.inHeight, bOutH);
    joined.margins.bottom += ScaledPart(a.margins.bottom, b.inHeight, bOutH);
    joined.margins.left += ScaledPart(a.margins.left, b.inWidth, bOutW);
    joined.margins.right += ScaledPart(a.margins.right, b.inWidth, bOutW);
    MakeEven(joined.margins);
    // Rounding the margins outward can use up a very thin picture. The two steps then stay
    // separate.
    if (AnyNegative(joined.bands) || AnyNegative(joined.margins) ||
        joined.inWidth - joined.bands.left - joined.bands.right <= 0 ||
        joined.inHeight - joined.bands.top - joined.bands.bottom <= 0 ||
        joined.outWidth - joined.margins.left - joined.margins.right <= 0 ||
        joined.outHeight - joined.margins.top - joined.margins.bottom <= 0)
        return std::nullopt;
    return joined;
}

} // namespace

// Takes a finished plan and returns it with neighbouring scalings merged, so that a picture is
// resampled once instead of twice. An invalid plan comes back untouched with its error text.
ResizeGeometry JoinScaleSteps(ResizeGeometry g)
{
    if (!g.valid)
        return g;
    std::vector<ResizeStep> steps;
    for (const ResizeStep& step : g.steps) {
        if (!steps.empty() && IsScale(steps.back().kind) && IsScale(step.kind))
            if (const std::optional<ResizeStep> joined = Joined(steps.back(), step)) {
                // The merged step takes the place of the last one, so a third scaling in a row is
                // joined to it in the next round.
                steps.back() = *joined;
                // Scalings that undo each other leave the picture as it was.
                const ResizeStep& j = steps.back();
                // For example 720x576 widened to 1024x576 and then scaled back to 720x576. The
                // reference j is dead after pop_back, so nothing may read it past this point.
                if (j.inWidth == j.outWidth && j.inHeight == j.outHeight && !j.bands.Any() && !j.margins.Any())
                    steps.pop_back();
                continue;
            }
        steps.push_back(step);
    }
    g.steps = std::move(steps);
    return g;
}

std::string ResizeStep::Describe() const
{
    // Indexed by the value of Kind, so the names must stay in the order of that enumeration.
    static const char* const kNames[] = {"flip",   "convert",     "aspect",     "crop",  "pad",    "fit",
                                         "custom", "centre-crop", "centre-pad", "scale", "buffer", "out"};
    char text[96];
    if (kind == Flip || kind == ConvertIn)
        std::snprintf(text, sizeof text, "%s %dx%d", kNames[kind], inWidth, inHeight);
    else if (kind == Output)
        std::snprintf(text, sizeof text, "out %dx%d", outWidth, outHeight);
    else
        std::snprintf(text, sizeof text, "%s %dx%d>%dx%d", kNames[kind], inWidth, inHeight, outWidth, outHeight);
    std::string s = text;
    switch (kind) {
    case PresetCrop:
    case CentreCrop:
        s += Edges('b', bands);
        break;
    case PresetPad:
    case CentrePad:
    case BufferPad:
        s += Edges('m', margins);
        break;
    case Fit:
        s += Edges('b', bands) + Edges('m', margins);
        break;
    default:
        break;
    }
    return s;
}

std::string ResizeGeometry::Describe() const
{
    std::string s;
    for (const ResizeStep& step : steps) {
        if (!s.empty())
            s += "; ";
        s += step.Describe();
    }
    return s;
}

// An aspect of exactly 1.0 means that the width is taken as it is, not that the picture is square.
// Otherwise the width follows from the height: 1.7777 x 576 = 1023.96 is cut to 1023 and raised to
// the even 1024. The -1 for an unusable width fails the caller's size check.
int32_t ResizeDisplayWidth(int32_t destWidth, int32_t destHeight, double destAspect)
{
    if (destAspect == 1.0)
        return destWidth;
    const double width = destAspect * destHeight;
    // Tested while still a double, because converting a value outside the range of int32_t is
    // undefined.
    if (!std::isfinite(width) || width <= 0 || width > kMaxResizeDimension)
        return -1;
    int32_t w = static_cast<int32_t>(width);
    if (w & 1)
        ++w;
    return w;
}

// Plans the steps in a fixed order: flip, conversion, aspect, preset crop, preset pad, fit or
// centring, destination size, buffer size, output. The variables w and h hold the picture size
// reached so far, so each step's input is the output of the step before it; a new step must update
// them after its push. A step that would change nothing is left out.
ResizeGeometry ComputeResizeGeometry(const ResizeGeometryInput& in)
{
    ResizeGeometry g;
    // Clears the steps collected so far, so a failed plan never hands out a partial list.
    auto fail = [&g](const char* why) {
        g.valid = false;
        g.error = why;
        g.steps.clear();
        return g;
    };
    auto push = [&g](ResizeStep::Kind kind, int32_t w, int32_t h, int32_t ow, int32_t oh, ResizeEdges bands = {},
                     ResizeEdges margins = {}) {
        ResizeStep step{kind, 0, 0, 0, 0, {}, {}};
        step.inWidth = w;
        step.inHeight = h;
        step.outWidth = ow;
        step.outHeight = oh;
        step.bands = bands;
        step.margins = margins;
        g.steps.push_back(step);
    };

    const PixelFormat src = in.sourceFormat;
    if (src != PixelFormat::YUV420P && src != PixelFormat::YUV422 && src != PixelFormat::BGR24 &&
        src != PixelFormat::RGBA32)
        return fail("unsupported source pixel format");
    if (in.outputFormat != PixelFormat::YUV420P && in.outputFormat != PixelFormat::YUV422)
        return fail("unsupported output pixel format");
    if (!SizeInRange(in.sourceWidth, in.sourceHeight))
        return fail("source size out of range");
    if (!SizeInRange(in.destWidth, in.destHeight))
        return fail("destination size out of range");
    if (!SizeInRange(in.bufferWidth, in.bufferHeight))
        return fail("output buffer size out of range");

    int32_t w = in.sourceWidth;
    int32_t h = in.sourceHeight;

    // Flip and convert into the working format.
    if (src != PixelFormat::YUV420P && src != PixelFormat::YUV422 && in.sourceBottomUp)
        push(ResizeStep::Flip, w, h, w, h);
    if (src != PixelFormat::YUV420P)
        push(ResizeStep::ConvertIn, w, h, w, h);

    // Source picture aspect. A ratio that is not a positive number corrects nothing.
    const double aspect = in.sourceAspect;
    if (std::isfinite(aspect) && aspect > 0 && aspect != 1.0) {
        const double width = aspect * h;
        // Checked before the cast for the same reason as in ResizeDisplayWidth. The height stays
        // and only the width changes: 1.3333 x 576 = 767.98 gives 767, then 768.
        if (width > kMaxResizeDimension)
            return fail("aspect width out of range");
        int32_t c = static_cast<int32_t>(width);
        if (c & 1)
            ++c;
        // A tiny ratio truncates to a width of 0, which would leave no picture.
        if (c <= 0)
            return fail("aspect width out of range");
        if (c != w) {
            push(ResizeStep::Aspect, w, h, c, h);
            w = c;
        }
    }

    // Preset crop and pad.
    const CVideoCroppingInfo& ci = in.crop;
    const ResizeEdges presetCrop{ci.m_iCropTop, ci.m_iCropBottom, ci.m_iCropLeft, ci.m_iCropRight};
    if (presetCrop.Any()) {
        if (AnyNegative(presetCrop))
            return fail("negative crop value");
        // Formed in 64 bits so that extreme settings cannot wrap round into a size that looks
        // valid.
        const int64_t nw = int64_t(w) - presetCrop.left - presetCrop.right;
        const int64_t nh = int64_t(h) - presetCrop.top - presetCrop.bottom;
        if (!SizeInRange(nw, nh))
            return fail("preset crop leaves no picture");
        push(ResizeStep::PresetCrop, w, h, int32_t(nw), int32_t(nh), presetCrop);
        w = int32_t(nw);
        h = int32_t(nh);
    }
    const ResizeEdges presetPad{ci.m_iPadTop, ci.m_iPadBottom, ci.m_iPadLeft, ci.m_iPadRight};
    if (presetPad.Any()) {
        if (AnyNegative(presetPad))
            return fail("negative pad value");
        // Counted on the cropped size, because w and h already hold the result of the crop.
        const int64_t nw = int64_t(w) + presetPad.left + presetPad.right;
        const int64_t nh = int64_t(h) + presetPad.top + presetPad.bottom;
        if (!SizeInRange(nw, nh))
            return fail("preset pad out of range");
        push(ResizeStep::PresetPad, w, h, int32_t(nw), int32_t(nh), {}, presetPad);
        w = int32_t(nw);
        h = int32_t(nh);
    }

    // Fit or centre towards the display size.
    const int32_t dw = ResizeDisplayWidth(in.destWidth, in.destHeight, in.destAspect);
    const int32_t dh = in.destHeight;
    if (!SizeInRange(dw, dh))
        return fail("display size out of range");
    g.displayWidth = dw;
    const CVideoResizeInfo& ri = in.resize;
    if (ri.m_bFit) {
        if (w != dw || h != dh) {
            ResizeEdges bands, margins;
            if (ri.m_bKeepPictureAspect) {
                // Two decimals of each aspect, compared in single precision.
                const float s = float(int64_t(w) * 100 / h) * 0.01f;
                const float u = float(int64_t(dw) * 100 / dh) * 0.01f;
                if (ri.m_bCropToFill) {
                    if (s > u)
                        bands.left = bands.right = int32_t((w - int64_t(h) * dw / dh) / 2);
                    else if (s < u)
                        bands.top = bands.bottom = int32_t((h - int64_t(dh) * w / dw) / 2);
                } else {
                    if (s > u) {
                        // Source wider than the display: bars above and below. 1920x800 on
                        // 1280x720 fills 533 rows, which leaves 187, split into 93 and 94 and made
                        // even as 92 and 94; the picture gets 534 rows.
                        const int32_t q = int32_t(dh - int64_t(h) * dw / w);
                        margins.top = q / 2;
                        margins.bottom = q / 2 + (q & 1);
                    } else if (s < u) {
                        // Source narrower than the display: bars left and right. 720x576 on
                        // 1280x720 fills 900 columns, leaving 380, or 190 on each side.
                        const int32_t q = int32_t(dw - int64_t(dh) * w / h);
                        margins.left = q / 2;
                        margins.right = q / 2 + (q & 1);
                    }
                }
                MakeEven(bands);
                MakeEven(margins);
                // Extreme shapes can round to nothing: 1000x2 on 100x100 would fill 0 rows, and
                // margins of 50 and 50 take the whole height.
                if (AnyNegative(bands) || AnyNegative(margins) || w - bands.left - bands.right <= 0 ||
                    h - bands.top - bands.bottom <= 0 || dw - margins.left - margins.right <= 0 ||
                    dh - margins.top - margins.bottom <= 0)
                    return fail("fit leaves no picture");
            }
            // Without the aspect option both edge sets are still zero, and the whole picture is
            // stretched to the display size.
            push(ResizeStep::Fit, w, h, dw, dh, bands, margins);
            w = dw;
            h = dh;
        }
    } else {
        // The custom size counts only when fitting is off. What still differs from the display
        // size afterwards is cropped or padded about the centre, not scaled.
        if (ri.m_bCustomSize && (w != ri.m_iCustomWidth || h != ri.m_iCustomHeight)) {
            if (!SizeInRange(ri.m_iCustomWidth, ri.m_iCustomHeight))
                return fail("custom size out of range");
            push(ResizeStep::CustomSize, w, h, ri.m_iCustomWidth, ri.m_iCustomHeight);
            w = ri.m_iCustomWidth;
            h = ri.m_iCustomHeight;
        }
        if (w != dw || h != dh) {
            ResizeEdges crop, pad;
            // Each axis is decided by itself, so one may be cropped while the other is padded.
            // 720x576 on 1280x480 loses 48 rows at top and bottom, then gains 280 columns on each
            // side.
            if (dw < w) {
                const int32_t d = w - dw;
                crop.left = d / 2;
                crop.right = d / 2 + (d & 1);
            } else if (w < dw) {
                const int32_t d = dw - w;
                pad.left = d / 2;
                pad.right = d / 2 + (d & 1);
            }
            if (dh < h) {
                const int32_t d = h - dh;
                crop.top = d / 2;
                crop.bottom = d / 2 + (d & 1);
            } else if (h < dh) {
                const int32_t d = dh - h;
                pad.top = d / 2;
                pad.bottom = d / 2 + (d & 1);
            }
            // An odd difference overshoots by one here: 721 to 720 gives a right crop of 1, made
            // 2, and leaves 719. The scaling to the destination size further down takes up that
            // last pixel.
            MakeEven(crop);
            MakeEven(pad);
            if (crop.Any()) {
                const int32_t nw = w - crop.left - crop.right;
                const int32_t nh = h - crop.top - crop.bottom;
                if (!SizeInRange(nw, nh))
                    return fail("centre crop leaves no picture");
                push(ResizeStep::CentreCrop, w, h, nw, nh, crop);
                w = nw;
                h = nh;
            }
            if (pad.Any()) {
                // Starts from the cropped size. An axis that was cropped has no padding, so the
                // two steps do not work against each other.
                const int64_t nw = int64_t(w) + pad.left + pad.right;
                const int64_t nh = int64_t(h) + pad.top + pad.bottom;
                if (!SizeInRange(nw, nh))
                    return fail("centre pad out of range");
                push(ResizeStep::CentrePad, w, h, int32_t(nw), int32_t(nh), {}, pad);
                w = int32_t(nw);
                h = int32_t(nh);
            }
        }
    }

    // The destination size, then the output buffer's size.
    if (w != in.destWidth || h != in.destHeight) {
        // Needed above all when the display width differs from the stored width: a 720x576
        // destination with aspect 1.7778 is composed at 1024x576 and squeezed to 720 here.
        // JoinScaleSteps can merge this with a scaling directly before it.
        push(ResizeStep::DestScale, w, h, in.destWidth, in.destHeight);
        w = in.destWidth;
        h = in.destHeight;
    }
    if (w != in.bufferWidth || h != in.bufferHeight) {
        // An empty target rectangle stands for the whole destination. The picture sits at the
        // top left; a buffer smaller than it gets its top-left part (negative margins).
        int32_t tl = in.targetLeft, tt = in.targetTop, tr = in.targetRight, tb = in.targetBottom;
        if (tr <= tl || tb <= tt) {
            tl = tt = 0;
            tr = in.destWidth;
            tb = in.destHeight;
        }
        ResizeEdges margins;
        // Only the size of the target rectangle counts, not its position. A 720x576 destination in
        // a 736x576 buffer gets a right margin of 16 and a bottom margin of 0.
        margins.right = in.bufferWidth - (tr - tl);
        margins.bottom = in.bufferHeight - (tb - tt);
        push(ResizeStep::BufferPad, w, h, in.bufferWidth, in.bufferHeight, {}, margins);
        w = in.bufferWidth;
        h = in.bufferHeight;
    }
    // Nothing done in the working format: a source already in the output format is written as
    // it comes instead of being converted there and back.
    if (g.steps.size() == 1 && g.steps[0].kind == ResizeStep::ConvertIn && src == in.outputFormat)
        g.steps.clear();
    // Closes every valid plan, so even a source that needs no work has one step, which carries the
    // final size.
    push(ResizeStep::Output, w, h, w, h);
    g.valid = true;
    return g;
}

} // namespace bnx
