// Hex digits shared by the codec and the card cryptography.
#ifndef QZTSDK_SRC_HEX_DIGITS_H
#define QZTSDK_SRC_HEX_DIGITS_H

namespace qzt {

// Upper-case digit of each nibble value.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Value of one hex digit in either case, or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace qzt

#endif  // QZTSDK_SRC_HEX_DIGITS_H
