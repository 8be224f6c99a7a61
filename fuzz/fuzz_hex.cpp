// Hex text and the frame codec: setData(text) stores exactly the pairs the
// reading rule gives (or refuses an odd or too long text and keeps what it
// had), hex2bin respects its destination size, bin2hex and charToHexStr
// write upper-case pairs, and every frame layout carries the stored payload
// with its check bytes.
//
// Input: flags, destination size (2 bytes), then the text.
#include <qztsdk/AppProtocol.h>
#include <qztsdk/VokUdpObj.h>

#include "support/fuzz_support.h"

using namespace qzt_fuzz;

namespace {

// Payload XOR; 0 for an empty payload. The seed bytes 11 22 33 also give 0, so sumOf (66 for them)
// is what tells the two apart.
uint8_t xorOf(const Bytes& b) {
    uint8_t x = 0;
    for (uint8_t v : b)
        x ^= v;
    return x;
}
uint8_t sumOf(const Bytes& b) {
    uint8_t s = 0;
    for (uint8_t v : b)
        s = static_cast<uint8_t>(s + v);
    return s;
}

// Compares each frame layout with bytes built here by hand. The codec must already hold this
// payload, command and address; the literal 51 51 10 10 further down matches the product type and
// version the caller sets.
void checkFrames(CAppProtocol& codec, const Bytes& payload, uint8_t command, uint8_t address,
                 uint8_t addressLength) {
    const size_t n = payload.size();
    FUZZ_CHECK(codec.getDataXor() == xorOf(payload) && codec.getDataSum() == sumOf(payload),
               "check bytes");
    // A 1024-byte payload makes an addressed frame of 5 + 6 + 1024 + 3 = 1038 bytes, which leaves
    // room for the guard byte read at frame[length].
    unsigned char frame[1040];
    int length = -1;
    codec.getBytes2(frame, &length);
    FUZZ_CHECK(Bytes(frame, frame + length) == commandFrame(command, payload), "command frame");

    // Refilled because getBytes2 has just written here; the byte after the next frame must still
    // be EE.
    memset(frame, 0xEE, sizeof(frame));
    codec.getBytes(frame, &length);
    Bytes want = {0xA5, 0x51, 0x51, 0x10, 0x10};
    // One-byte addressing doubles the address and the low length byte; two-byte addressing sends
    // both high byte first. A payload of 300 bytes (012C) gives 2C 2C here and 01 2C in the other
    // branch.
    if (addressLength == 1) {
        want.insert(want.end(), {address, address, command, command, static_cast<uint8_t>(n & 0xFF),
                                 static_cast<uint8_t>(n & 0xFF)});
    } else {
        want.insert(want.end(), {0x00, address, command, command, static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n & 0xFF)});
    }
    want.insert(want.end(), payload.begin(), payload.end());
    // The check bytes cover the payload alone, not the header before it.
    want.insert(want.end(), {xorOf(payload), sumOf(payload), 0x5A});
    FUZZ_CHECK(Bytes(frame, frame + length) == want, "addressed frame " + hexOf(frame, length));
    FUZZ_CHECK(frame[length] == 0xEE, "addressed frame writes past its length");

    // The LED layout carries no length, check bytes or end byte, so only the returned length
    // bounds it.
    codec.getBytesLed(frame, &length);
    want = {0x0A, address, address, command, command};
    want.insert(want.end(), payload.begin(), payload.end());
    FUZZ_CHECK(Bytes(frame, frame + length) == want, "LED frame");

    codec.getDeleteRecord(frame, &length);
    want = {0xAA, 0x55, addressLength == 1 ? address : static_cast<uint8_t>(0), address};
    FUZZ_CHECK(Bytes(frame, frame + length) == want, "delete frame");
    codec.getDeleteRecord2(frame, &length);
    FUZZ_CHECK(length == 2 && frame[0] == 0xAA && frame[1] == 0x55, "delete frame 2");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const int dstSize = in.u16() % 1100;
    const Bytes raw = in.rest();
    const std::string text(raw.begin(), raw.end());

    // setData(text), starting from a known payload.
    CAppProtocol codec;
    codec.setProductType(0x51);
    codec.setVersion(0x10);
    codec.setCommand(flags);
    // The address reuses the low byte of dstSize: 300 gives 2C.
    codec.setAddress(static_cast<unsigned char>(dstSize));
    const uint8_t addressLength = (flags & 1) ? 1 : 2;
    codec.setAddressLength(addressLength);
    // A known payload goes in first, so that a refused text can be seen to leave it, and its
    // length, in place.
    const Bytes before = {0x11, 0x22, 0x33};
    FUZZ_CHECK(codec.setData(before.data(), 3), "binary setData");
    Bytes want;
    const bool accepted = payloadOf(text, want);
    FUZZ_CHECK(codec.setData(text) == accepted, "setData acceptance");
    const Bytes& stored = accepted ? want : before;
    FUZZ_CHECK(codec.dataLength == static_cast<int>(stored.size()), "dataLength");
    FUZZ_CHECK(Bytes(codec.data, codec.data + codec.dataLength) == stored, "payload bytes");
    // An empty payload leaves the buffer as it was; a stored one clears
    // every byte behind it.
    for (int i = codec.dataLength; i < 1024 && !stored.empty(); ++i)
        FUZZ_CHECK(codec.data[i] == 0, "byte behind the payload not cleared");
    checkFrames(codec, stored, flags, static_cast<uint8_t>(dstSize), addressLength);

    // hex2bin into a buffer of dstSize with guard bytes around it.
    const std::string cText(text.c_str());
    // Eight guard bytes stand on each side, so even dstSize 0 has memory to watch.
    std::vector<unsigned char> dst(static_cast<size_t>(dstSize) + 16, 0xEE);
    const bool ok = CAppProtocol::hex2bin(dst.data() + 8, dstSize, cText.c_str());
    // With dstSize 2, "1234" fits, while "123" (odd) and "123456" (three bytes) are refused; an
    // empty text is accepted and writes nothing.
    const bool fits = cText.size() % 2 == 0 && cText.size() / 2 <= static_cast<size_t>(dstSize);
    FUZZ_CHECK(ok == fits, "hex2bin acceptance");
    // A refusal counts as zero bytes written, so the loop then demands EE throughout.
    const size_t written = ok ? cText.size() / 2 : 0;
    for (size_t i = 0; i < dst.size(); ++i) {
        if (i >= 8 && i < 8 + written) {
            FUZZ_CHECK(dst[i] == pairValue(cText[2 * (i - 8)], cText[2 * (i - 8) + 1]),
                       "hex2bin byte");
        } else {
            FUZZ_CHECK(dst[i] == 0xEE, "hex2bin writes outside its bytes");
        }
    }

    // bin2hex / charToHexStr of the raw bytes, and the round trip.
    const std::string hex = CAppProtocol::bin2hex(raw.data(), static_cast<int>(raw.size()));
    FUZZ_CHECK(hex == hexOf(raw), "bin2hex");
    // Flags of 0 turn this into the zero-length case.
    FUZZ_CHECK(CAppProtocol::bin2hex(raw.data(), -static_cast<int>(flags)).empty(),
               "negative length");
    // The extra byte keeps the buffer non-empty when raw is empty; hex2bin is still told the exact
    // size, so this also tests a full destination.
    std::vector<unsigned char> back(raw.size() + 1, 0);
    FUZZ_CHECK(CAppProtocol::hex2bin(back.data(), static_cast<int>(raw.size()), hex.c_str()),
               "round trip accepted");
    FUZZ_CHECK(Bytes(back.begin(), back.begin() + static_cast<long>(raw.size())) == raw,
               "round trip");
    static char ip[] = "127.0.0.1";
    static CVokUdpObj vok(ip, 9000);
    const bool useSpace = (flags & 2) != 0;
    std::string spaced;
    for (size_t i = 0; i < raw.size(); ++i)
        spaced += hex.substr(2 * i, 2) + (useSpace ? " " : "");
    // With spaces on, every pair is followed by one, the last included: 01 AB gives "01 AB ".
    FUZZ_CHECK(vok.charToHexStr(reinterpret_cast<const char*>(raw.data()),
                                static_cast<int>(raw.size()), useSpace) == spaced,
               "charToHexStr");

    // Status codes: exact, case-sensitive, two characters.
    {
        // Indexed by the digit after 'E': E0 gives "2", E7 "1", E8 "C". Anything else, such as
        // "e8" or a longer text, keeps the default "2".
        static const char* const kMapped[] = {"2", "3", "4", "5", "6", "7", "8", "1", "C", "2"};
        std::string wantCode = "2";
        if (text == "88")
            wantCode = "0";
        if (text.size() == 2 && text[0] == 'E' && text[1] >= '0' && text[1] <= '9')
            wantCode = kMapped[text[1] - '0'];
        FUZZ_CHECK(CAppProtocol::getErrorCode(text) == wantCode, "getErrorCode " + hexOf(raw));
    }
    return 0;
}
