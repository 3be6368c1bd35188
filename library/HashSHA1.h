#pragma once
// CHashSHA1: the SHA-1 digest (FIPS 180-1) with which the media library marks each stored
// thumbnail, and its text forms. A plain value used on one thread.
#include <cstddef>
#include <cstdint>
#include <string>

class CHashSHA1 {
public:
    // Report types of ReportHash.
    static constexpr int kReportHex = 0;      // "DA 39 A3 ..."
    static constexpr int kReportDigits = 1;   // "218 57 163 ..." (the stored form)

    CHashSHA1() { Reset(); }
    // Clears the working state, so no part of the hashed data outlives the object.
    ~CHashSHA1() { Reset(); }
    CHashSHA1(const CHashSHA1&) = delete;
    CHashSHA1& operator=(const CHashSHA1&) = delete;

    // Starts a new digest.
    void Reset();
    void Update(const void* data, size_t count);
    // Pads, appends the bit count and produces the digest; clears the working state.
    void Final();
    // The 20 bytes of the digest, valid after Final.
    const uint8_t* Digest() const { return m_Digest; }
    // The digest as text: type 0 twenty "%02X" joined by blanks, type 1 twenty "%u" joined by
    // blanks; any other type gives "Error: Unknown report type!".
    std::string ReportHash(int reportType) const;

private:
    void Transform(const uint8_t block[64]);

    uint32_t m_State[5];
    uint64_t m_BitCount = 0;
    uint8_t m_Buffer[64];
    uint8_t m_Digest[20] = {};
};
