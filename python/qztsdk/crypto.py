"""Card cryptography: DES, two-key triple DES, the 4-byte MAC and the TAC."""

import ctypes

from ._lib import lib
from .errors import check

__all__ = ["des_encrypt", "des_decrypt", "tdes_encrypt", "tdes_decrypt", "mac", "tac"]


def _block(function, what, key, block):
    key, block = bytes(key), bytes(block)
    out = ctypes.create_string_buffer(8)
    check(function(key, len(key), block, len(block), out, 8), what)
    return out.raw


def des_encrypt(key, block):
    """DES of one 8-byte block under an 8-byte key."""
    return _block(lib.qzt_des_encrypt, "DES", key, block)


def des_decrypt(key, block):
    return _block(lib.qzt_des_decrypt, "DES", key, block)


def tdes_encrypt(key, block):
    """Two-key triple DES (16-byte key) of one 8-byte block."""
    return _block(lib.qzt_3des_encrypt, "triple DES", key, block)


def tdes_decrypt(key, block):
    return _block(lib.qzt_3des_decrypt, "triple DES", key, block)


def mac(key, data, iv=None, pad80=False):
    """The 4-byte MAC of `data` under a 16-byte key, from the 4-byte initial
    value `iv` (zeros by default); pad80 pads with 0x80 then zeros."""
    key, data = bytes(key), bytes(data)
    out = ctypes.create_string_buffer(4)
    check(lib.qzt_mac(key, len(key), None if iv is None else bytes(iv), data, len(data),
                      1 if pad80 else 0, out), "MAC")
    return out.raw


def tac(key_hex, data, card_no):
    """The TAC as 8 hex digits: key 32 hex digits, data 112 characters, card
    number 8 characters."""
    out = ctypes.create_string_buffer(9)
    check(lib.qzt_tac(key_hex.encode("ascii"), data.encode("latin-1"),
                      card_no.encode("latin-1"), out, 9), "TAC")
    return out.value.decode("ascii")
