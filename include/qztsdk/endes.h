/// @file
/// Card cryptography: DES, two-key triple DES, 4-byte MACs and the TAC.
///
/// Byte and bit order.  A block or a DES key is 8 bytes; byte 0 holds bits 1 to 8
/// of the 64-bit DES block (FIPS 46-3 numbering), most significant bit first, and
/// byte 7 holds bits 57 to 64.  The least significant bit of each key byte is a
/// parity bit: it takes no part in enciphering and its value does not matter.  A
/// triple DES key or MAC key is 16 bytes: K1 = bytes 0 to 7, K2 = bytes 8 to 15.
///
/// Every routine keeps no state, checks no pointers and takes no buffer sizes:
/// each buffer must have the size given in its comment.  All routines may run on
/// any number of threads at once.
///
/// Hex text written by these routines is two upper-case digits per byte with no
/// separators and no terminating zero character.
#ifndef QZTSDK_ENDES_H
#define QZTSDK_ENDES_H

#include <qztsdk/export.h>

// ---------------------------------------------------------------------------
/// @name DES building blocks on bit arrays
///
/// A bit array is 64 bytes, each 0 or 1: entry 8k + j is bit j (j = 0 the most
/// significant) of byte k, so entry 0 is bit 1 of a DES block.  These are the
/// textbook steps of DES, exported for callers that work on bit arrays; the
/// ciphers below give the same results without them.
/// @{
// ---------------------------------------------------------------------------

/// Unpacks the 8 bytes at `bit` into the 64-entry bit array `uchar`.
/// The buffers may overlap.
QZT_API void ASCII2Bin(unsigned char* bit, unsigned char* uchar);

/// Packs the 64-entry bit array `uchar` into the 8 bytes at `bit`: byte k is the
/// sum of entry 8k + j times 2^(7 - j), kept to its low 8 bits.  Entries are not
/// masked, so the result is exact only for entries of 0 and 1.  The buffers may
/// overlap.
QZT_API void Bin2ASCII(unsigned char* uchar, unsigned char* bit);

/// DES key schedule.  `oldkey`: the 8-byte DES key.  `newkey`: 16 rows of 8
/// bytes; row i receives the 48-bit subkey of round i + 1 in bytes 0 to 5, most
/// significant bit first, and zero in bytes 6 and 7.  The buffers may overlap.
QZT_API void GenSubKey(unsigned char* oldkey, unsigned char (*newkey)[8]);

/// The DES substitution step followed by the permutation P, in place on 8 bytes.
/// Bytes 0 to 5 hold the 48 S-box input bits (box 1 first, most significant bit
/// first); bytes 6 and 7 are ignored.  On return bytes 0 to 3 hold the 32 output
/// bits and bytes 4 to 7 are zero.
QZT_API void SReplace(unsigned char* s_bit);
/// @}

// ---------------------------------------------------------------------------
/// @name Block ciphers
/// Note the argument order: single DES takes (input, key, output), triple DES
/// takes (input, output, key).  Every input is read in full before the output
/// is written, so the output may be the same buffer as the input (and, for
/// endes and undes, as the key).
/// @{
// ---------------------------------------------------------------------------

/// Enciphers the 8-byte block `m_bit` with DES under the 8-byte key `k_bit` and
/// writes the 8-byte result to `e_bit`.
QZT_API void endes(unsigned char* m_bit, unsigned char* k_bit, unsigned char* e_bit);

/// Deciphers the 8-byte block `m_bit` with DES under the 8-byte key `k_bit` and
/// writes the 8-byte result to `e_bit`.
QZT_API void undes(unsigned char* m_bit, unsigned char* k_bit, unsigned char* e_bit);

/// Enciphers the 8-byte block `inbuf` with two-key triple DES (encipher with K1,
/// decipher with K2, encipher with K1) under the 16-byte key `skey`, writing 8
/// bytes to `outbuf`.  With K1 = K2 this is single DES under K1.
QZT_API void triple_des(unsigned char* inbuf, unsigned char* outbuf, unsigned char* skey);

/// Inverse of triple_des: decipher with K1, encipher with K2, decipher with K1.
QZT_API void un_triple_des(unsigned char* inbuf, unsigned char* outbuf, unsigned char* skey);
/// @}

// ---------------------------------------------------------------------------
/// @name MAC and TAC
///
/// The MAC is ISO/IEC 9797-1 MAC algorithm 3 (the ANSI X9.19 retail MAC) with
/// DES: the chaining value starts as the 4-byte initial value followed by four
/// zero bytes; each 8-byte block of the padded data is XORed into it and it is
/// enciphered with K1; at the end it is deciphered with K2 and enciphered with
/// K1, and its first 4 bytes are the MAC.  The data is padded to whole blocks;
/// data whose length is a multiple of 8 (including 0) gets no padding, so empty
/// data gives E_K1(D_K2(initial value, 00 00 00 00)).  Any length that fits in
/// `cbDataLen` is accepted.  All inputs are read before the result is written,
/// so the buffers may overlap in any way.
/// @{
// ---------------------------------------------------------------------------

/// MAC of the `cbDataLen` bytes at `pbData`, a partial last block padded with
/// zero bytes.  `key`: 16-byte MAC key.  `mac`: 4 bytes holding the initial value
/// on entry and the MAC on return; nothing else is written.
QZT_API void calmac(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key,
                    unsigned char* mac);

/// As calmac, but a partial last block is padded with one byte 0x80 followed by
/// zero bytes.
QZT_API void calmac_KWRDP(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key,
                          unsigned char* mac);

/// calmac with key, initial value and MAC as hex text.  `key_hex`: 32 hex
/// characters (the 16-byte key).  `*mac_hex`: 8 hex characters holding the
/// initial value on entry; they are overwritten with the MAC as 8 upper-case hex
/// digits, and the characters after them are left as they were.  Hex text is
/// read pair by pair as hex_to_byte reads it.
QZT_API void calmac_hexout(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key_hex,
                           unsigned char** mac_hex);

/// Transaction authentication code.  `_tac_key`: NUL-terminated, exactly 32 hex
/// characters (the 16-byte master key K, read as hex_to_byte reads it).
/// `_data`: NUL-terminated, exactly 112 characters, taken as 14 pieces of 8
/// bytes (the characters themselves, not hex) that are XORed into one block X.
/// `_tl_cardno`: NUL-terminated, exactly 8 characters forming the card block B.
/// The card key is triple_des(B, K) followed by triple_des(B with every bit
/// inverted, K); the TAC is the first 4 bytes of triple_des(X, card key).
/// Returns 1 and writes the TAC as 8 upper-case hex digits (no terminating zero)
/// to `_pTac`.  Returns 0 and writes nothing when a length is wrong or an
/// argument is a null pointer; at most one character past each expected length
/// is read to decide.  `_pTac` may overlap the inputs.
QZT_API int tac(char* _tac_key, char* _data, char* _tl_cardno, char* _pTac);
/// @}

// ---------------------------------------------------------------------------
/// @name Hex text
/// @{
// ---------------------------------------------------------------------------

/// Writes the `inbuf_len` bytes at `inbuf` as 2 * `inbuf_len` upper-case hex
/// digits to `outbuf`, with no terminating zero.  `outbuf` may be the same
/// address as `inbuf` (the text then replaces the bytes); other overlaps are not
/// allowed.
QZT_API void byte_to_hex(unsigned char* inbuf, unsigned int inbuf_len, char* outbuf);

/// Reads `inbuf_len` bytes (not characters) from the 2 * `inbuf_len` characters
/// at `inbuf` into `outbuf`.  Each pair of characters is read as a two-character
/// text the way strtol(text, nullptr, 16) reads it: leading white space and one
/// sign are accepted, reading stops at the first character that is not a hex
/// digit, and a pair with no digit gives 0; the byte is the low 8 bits of the
/// number ("ff" -> 0xFF, "1G" -> 0x01, "G1" -> 0x00, "-1" -> 0xFF, " 7" -> 0x07).
/// A NUL character ends its pair, and the character after it is not read.
/// Never fails.  `outbuf` may be the same address as `inbuf`.
QZT_API void hex_to_byte(char* inbuf, unsigned int inbuf_len, unsigned char* outbuf);
/// @}

#endif  // QZTSDK_ENDES_H
