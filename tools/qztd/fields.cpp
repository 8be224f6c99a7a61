// Record layout decoding and the helpers both store back ends share.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "layout.h"
#include "store.h"

namespace qztd {

namespace {

// Yields monostate, meaning no value, when the record is too short for the field, a digit is not
// BCD or the time is impossible. One bad field thus leaves the others readable.
FieldValue decodeOne(const FieldSpec& f, const qzttools::Bytes& r) {
    if (f.offset + f.length > r.size()) {
        return std::monostate{};
    }
    const uint8_t* p = r.data() + f.offset;
    switch (f.type) {
        case FieldSpec::Type::Byte:
        case FieldSpec::Type::Number: {
            uint64_t v = 0;
            for (size_t i = 0; i < f.length; ++i) {
                // Most significant byte first: 01 2C gives 1 * 256 + 44 = 300.
                v = v << 8 | p[i];
            }
            return v;
        }
        case FieldSpec::Type::BcdAmount: {
            uint64_t v = 0;  // at most 18 digits
            for (size_t i = 0; i < f.length; ++i) {
                if (!qzttools::isBcd(p[i])) {
                    return std::monostate{};
                }
                // Each byte holds two decimal digits, hence the factor 100: 12 34 gives 1234.
                v = v * 100 + static_cast<uint64_t>(qzttools::fromBcd(p[i]));
            }
            return v;
        }
        case FieldSpec::Type::BcdTime: {
            // All six bytes are checked before any is converted. 24 02 29 12 30 00 becomes
            // 2024-02-29T12:30:00, with no zone suffix, unlike utcNow.
            for (size_t i = 0; i < 6; ++i) {
                if (!qzttools::isBcd(p[i])) {
                    return std::monostate{};
                }
            }
            qzttools::CivilTime t;
            t.year = 2000 + qzttools::fromBcd(p[0]);
            t.month = qzttools::fromBcd(p[1]);
            t.day = qzttools::fromBcd(p[2]);
            t.hour = qzttools::fromBcd(p[3]);
            t.minute = qzttools::fromBcd(p[4]);
            t.second = qzttools::fromBcd(p[5]);
            if (!qzttools::isValidCivil(t)) {
                return std::monostate{};
            }
            char text[96];
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                          t.day, t.hour, t.minute, t.second);
            return std::string(text);
        }
    }
    return std::monostate{};
}

}  // namespace

std::vector<DecodedField> decodeFields(const std::vector<FieldSpec>& layout,
                                       const std::string& payloadHex) {
    std::vector<DecodedField> out;
    if (layout.empty()) {
        return out;
    }
    qzttools::Bytes bytes;
    bool ok = qzttools::fromHex(payloadHex, bytes);
    for (const auto& f : layout) {
        // With unreadable hex each field is still listed, with a default value, so a non-empty
        // layout always gives one entry per field, in layout order.
        out.push_back({f.name, ok ? decodeOne(f, bytes) : FieldValue{}});
    }
    return out;
}

std::string utcNow() {
    auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds come from the same clock reading, so the fraction belongs to the
    // second it is printed with. The fixed-width text sorts in time order.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace qztd
