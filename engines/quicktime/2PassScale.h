#pragma once
// Two-pass picture resampler: rows first, then columns, each pass with a table of filter
// contributions per output pixel (built once per pass). The PSP thumbnail shrinks a video frame
// to 160 by 120 with it.
//
// Pixels are 32 bits: the low three bytes are three colour channels, handled alike and kept in
// place; the top byte is not read and is 0 in the output. A picture is width x height pixels,
// row after row, rows exactly width pixels long.
//
// Every channel value is the sum of trunc(weight x source byte) over the contributions: each
// product is truncated before it is added, so three weights of 1/3 on 100 give 99, not 100.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace bnx {

class CGenericFilter {
public:
    explicit CGenericFilter(double width) : m_dWidth(width) {}
    virtual ~CGenericFilter() = default;
    // The filter's value at distance x.
    virtual double Filter(double x) const = 0;
    double GetWidth() const { return m_dWidth; }

protected:
    double m_dWidth;
};

class CBoxFilter : public CGenericFilter {
public:
    CBoxFilter() : CGenericFilter(0.5) {}
    double Filter(double x) const override { return std::fabs(x) <= m_dWidth ? 1.0 : 0.0; }
};

// One output pixel's share of the source: indices m_iLeft..m_iRight with their weights.
struct ContributionType {
    std::vector<double> m_Weights;   // window size entries, the first right - left + 1 used
    int64_t m_iLeft = 0;
    int64_t m_iRight = -1;
};

struct LineContribType {
    std::vector<ContributionType> m_ContribRow;   // one per output pixel
    int64_t m_iWindowSize = 0;
    int64_t m_iLineLength = 0;
};

template <class FilterClass>
class C2PassScale {
public:
    // Called with a percent 0..100 before each row (first pass) and each column (second pass);
    // false aborts the scaling.
    using ProgressAndAbortCallBack = bool (*)(uint8_t percent, void* context);

    explicit C2PassScale(ProgressAndAbortCallBack callback = nullptr, void* context = nullptr)
        : m_Callback(callback), m_pContext(context)
    {
    }
    virtual ~C2PassScale() = default;

    // A new picture of outWidth x outHeight pixels, owned by the caller; null when the callback
    // aborted, a size is 0, or the pictures or tables cannot be allocated.
    std::unique_ptr<uint32_t[]> Scale(const uint32_t* source, uint32_t srcWidth, uint32_t srcHeight,
                                      uint32_t outWidth, uint32_t outHeight)
    {
        m_bCanceled = false;
        if (!source || !srcWidth || !srcHeight || !outWidth || !outHeight)
            return nullptr;
        const size_t between = PixelCount(outWidth, srcHeight);
        const size_t result = PixelCount(outWidth, outHeight);
        if (!between || !result)
            return nullptr;
        // The tables are vectors: running out of memory there ends the scaling the same way
        // as a picture that cannot be had, and no exception leaves the scaler.
        try {
            std::unique_ptr<uint32_t[]> temp(new (std::nothrow) uint32_t[between]);
            if (!temp)
                return nullptr;
            HorizScale(source, srcWidth, srcHeight, temp.get(), outWidth, srcHeight);
            if (m_bCanceled)
                return nullptr;
            std::unique_ptr<uint32_t[]> out(new (std::nothrow) uint32_t[result]);
            if (!out)
                return nullptr;
            VertScale(temp.get(), outWidth, srcHeight, out.get(), outWidth, outHeight);
            if (m_bCanceled)
                return nullptr;
            return out;
        } catch (const std::bad_alloc&) {
            return nullptr;
        } catch (const std::length_error&) {
            return nullptr;
        }
    }

    // The contribution table of a line of `srcSize` pixels resampled to `outSize`.
    LineContribType CalcContributions(uint32_t outSize, uint32_t srcSize, double scale) const
    {
        const FilterClass filter;
        double width = filter.GetWidth();
        double fscale = 1.0;
        if (scale < 1.0) {
            // Shrinking widens the filter so that every source pixel still counts.
            width = width / scale;
            fscale = scale;
        }
        LineContribType res;
        res.m_iWindowSize = 2 * static_cast<int64_t>(std::ceil(width)) + 1;
        res.m_iLineLength = outSize;
        res.m_ContribRow.resize(outSize);
        const int64_t last = static_cast<int64_t>(srcSize) - 1;
        for (uint32_t i = 0; i < outSize; ++i) {
            ContributionType& c = res.m_ContribRow[i];
            c.m_Weights.assign(static_cast<size_t>(res.m_iWindowSize), 0.0);
            const double centre = static_cast<double>(i) / scale;
            int64_t left = static_cast<int64_t>(std::floor(centre - width));
            int64_t right = static_cast<int64_t>(std::ceil(centre + width));
            if (left < 0)
                left = 0;
            if (right > last)
                right = last;
            while (right - left + 1 > res.m_iWindowSize) {
                if (left < static_cast<int64_t>(srcSize))
                    ++left;
                else
                    --right;
            }
            c.m_iLeft = left;
            c.m_iRight = right;
            double total = 0.0;
            for (int64_t k = left; k <= right; ++k) {
                const double w = fscale * filter.Filter(fscale * (centre - static_cast<double>(k)));
                c.m_Weights[static_cast<size_t>(k - left)] = w;
                total += w;
            }
            if (total > 0.0)
                for (int64_t k = left; k <= right; ++k)
                    c.m_Weights[static_cast<size_t>(k - left)] /= total;
        }
        return res;
    }

private:
    static size_t PixelCount(uint32_t width, uint32_t height)
    {
        const uint64_t n = static_cast<uint64_t>(width) * height;
        if (n > std::numeric_limits<size_t>::max() / sizeof(uint32_t))
            return 0;
        return static_cast<size_t>(n);
    }

    static uint32_t Mix(const ContributionType& c, const uint32_t* line, size_t step)
    {
        int32_t r = 0, g = 0, b = 0;
        for (int64_t k = c.m_iLeft; k <= c.m_iRight; ++k) {
            const double w = c.m_Weights[static_cast<size_t>(k - c.m_iLeft)];
            if (w == 0.0)
                continue;
            const uint32_t p = line[static_cast<size_t>(k) * step];
            r += static_cast<int32_t>(w * static_cast<double>(p & 0xFF));
            g += static_cast<int32_t>(w * static_cast<double>((p >> 8) & 0xFF));
            b += static_cast<int32_t>(w * static_cast<double>((p >> 16) & 0xFF));
        }
        auto byte = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        return byte(r) | (byte(g) << 8) | (byte(b) << 16);
    }

    bool Report(uint8_t percent)
    {
        if (m_Callback && !m_Callback(percent, m_pContext))
            m_bCanceled = true;
        return !m_bCanceled;
    }

    void HorizScale(const uint32_t* src, uint32_t srcWidth, uint32_t /*srcHeight*/, uint32_t* dst,
                    uint32_t outWidth, uint32_t rows)
    {
        const LineContribType contrib = CalcContributions(outWidth, srcWidth, double(outWidth) / srcWidth);
        for (uint32_t y = 0; y < rows; ++y) {
            if (!Report(static_cast<uint8_t>(double(y) / rows * 50)))
                return;
            const uint32_t* line = src + size_t(y) * srcWidth;
            uint32_t* out = dst + size_t(y) * outWidth;
            for (uint32_t x = 0; x < outWidth; ++x)
                out[x] = Mix(contrib.m_ContribRow[x], line, 1);
        }
    }

    void VertScale(const uint32_t* src, uint32_t width, uint32_t srcHeight, uint32_t* dst, uint32_t /*outWidth*/,
                   uint32_t outHeight)
    {
        const LineContribType contrib = CalcContributions(outHeight, srcHeight, double(outHeight) / srcHeight);
        for (uint32_t x = 0; x < width; ++x) {
            if (!Report(static_cast<uint8_t>(50 + double(x) / width * 50)))
                return;
            for (uint32_t y = 0; y < outHeight; ++y)
                dst[size_t(y) * width + x] = Mix(contrib.m_ContribRow[y], src + x, width);
        }
    }

    ProgressAndAbortCallBack m_Callback;
    void* m_pContext;
    bool m_bCanceled = false;
};

} // namespace bnx
