// Frame codec of the controller protocol.
#ifndef QZTSDK_APPPROTOCOL_H
#define QZTSDK_APPPROTOCOL_H

#include <qztsdk/export.h>

#include <ctime>
#include <string>

/// Holds the fields of the next outgoing frame (command, payload, station
/// address, product type, version, address length) and serialises them into
/// one of four layouts.  Its static helpers convert between bytes and hex text
/// and map controller status codes to one-character results.
///
/// Hex text: two hex digits per byte, no separators; written in upper case,
/// read in either case.  Reading a pair: a pair whose first character is not a
/// hex digit gives 0; one whose second character is not a hex digit gives the
/// value of the first digit alone ("G1" -> 0x00, "1G" -> 0x01).
///
/// Frame buffers are the caller's: size them for the largest frame the payload
/// limit allows (payload + 12 for getBytes2, + 14 for getBytes, + 5 for
/// getBytesLed; 4 bytes for getDeleteRecord).
///
/// Thread-safety: an instance is not locked; its owner serialises use.  The
/// static helpers keep no state and may run on any thread.
class QZT_API CAppProtocol {
public:
    enum : unsigned char {
        send_stx = 0xA5,  ///< first byte of command frames
        send_etx = 0x5A,  ///< last byte of command frames
        recv_stx = 0xAC,  ///< first byte of answer frames
        recv_etx = 0xCA,  ///< last byte of answer frames
    };
    static constexpr int kMaxDataLength = 1023;  ///< payload limit in bytes

    CAppProtocol();
    virtual ~CAppProtocol();

    void setProductType(unsigned char productType);
    void setVersion(unsigned char version);
    void setAddress(unsigned char address);
    void setCommand(unsigned char command);
    /// 1: address and length are one byte each, sent twice; any other value:
    /// they are two-byte big-endian fields.
    void setAddressLength(unsigned char addressLength);

    /// Stores a binary payload.  False, with nothing changed, for a negative
    /// length or one above 1023.  A non-empty payload is stored with every
    /// buffer byte behind it cleared; length 0 empties the payload.
    bool setData(const unsigned char* data, int length);
    /// Stores a payload given as hex text.  False, with nothing changed, for an
    /// odd number of characters or more than 1023 bytes.
    bool setData(std::string data);

    /// Command frame: A5 pt pt ver ver cmd cmd lenHi lenLo data xor sum 5A.
    bool getBytes2(unsigned char* buffer, int* length);
    /// Addressed command frame: the command frame with the station address
    /// after the version (two-byte forms when addressLength is not 1).
    bool getBytes(unsigned char* buffer, int* length);
    /// LED frame: 0A addr addr cmd cmd data (no length, check or end byte).
    bool getBytesLed(unsigned char* buffer, int* length);
    /// Delete-record frames: AA 55 addr addr, and AA 55 (a 4-byte buffer for
    /// either).
    bool getDeleteRecord(unsigned char* buffer, int* length);
    bool getDeleteRecord2(unsigned char* buffer, int* length);

    /// Check bytes of the payload: XOR of its bytes, and their sum mod 256.
    unsigned char getDataXor();
    unsigned char getDataSum();

    /// Bytes to upper-case hex text; a length of 0 or less gives "".
    static std::string bin2hex(const unsigned char* buffer, int length);
    /// Hex text to bytes in `dst`.  False, writing nothing, for an odd length
    /// or more than `dst_size` bytes; no terminator is written.
    static bool hex2bin(unsigned char* dst, int dst_size, const char* src);
    /// Maps a status code (two upper-case hex characters) to its result:
    /// "88" -> "0", E0 -> "2", E1 -> "3", E2 -> "4", E3 -> "5", E4 -> "6",
    /// E5 -> "7", E6 -> "8", E7 -> "1", E8 -> "C", anything else -> "2".
    static std::string getErrorCode(std::string err);

    /// Puts a 12-digit device password into its transfer form: the published
    /// MIFARE keys "FFFFFFFFFFFF" and "A0A1A2A3A4A5" are copied unchanged with
    /// their terminator; any other text is cut or padded with blanks to 12
    /// characters, reordered and substituted (tranChar) and written without a
    /// terminator, or as 15 zero bytes when the result would be one of the two
    /// keys.  `dstPwd` must hold 15 bytes and be zero-filled.  Returns true.
    static bool tranPwd(const char* srcPwd, char* dstPwd);
    /// One-character substitution for '0'..'F'; any other character gives '0'.
    static char tranChar(char c);
    /// Reads "Y-M-D" (decimal numbers, leading zeros optional; blanks before a
    /// number and anything after the day are ignored) into tm_year (the full
    /// year, 2024, not years since 1900), tm_mon (the month 1-12, not 0-11)
    /// and tm_mday; no other field is touched, so the result is not a `tm`
    /// for mktime().  -1, with `outVal` untouched, when a number is missing or
    /// out of range (year >= 1900, month 1-12, day 1-31); 0 otherwise.  The
    /// day is not checked against the month: "2024-02-30" gives 0.
    static int str2Date(const char* str, tm& outVal);
    /// Reads "Y-M-D h:m:s" likewise, also into tm_hour, tm_min and tm_sec
    /// (hour 0-23, minute and second 0-59); all six numbers must be present.
    /// The same checks, fields and -1 rule as str2Date.
    static int str2DateTime(const char* str, tm& outVal);

    int dataLength;               ///< valid payload bytes, 0 to 1023
    unsigned char data[1024];     ///< payload buffer
    unsigned char command;        ///< command code of the next frame
    unsigned char address;        ///< station address, 0xFF after construction
    unsigned char version;        ///< version byte of command frames
    unsigned char productType;    ///< product type byte of command frames
    unsigned char addressLength;  ///< 1 after construction
};

#endif  // QZTSDK_APPPROTOCOL_H
