"""The parking fee calculator, on a context of its own per call."""

import collections
import ctypes
import datetime

from ._lib import lib
from .errors import BadArgument, InternalError, check

__all__ = ["Fee", "fee", "entry_bytes", "exit_bytes"]

# amount: hundredths to pay; overflow: the fee did not fit in six digits
# (amount is then 999999); waived: hundredths waived by the allowance (0
# without one).
Fee = collections.namedtuple("Fee", "amount overflow waived")

OVERFLOW = b"\x99\x99\x99"


def _bcd(value):
    return ((value // 10) << 4) | (value % 10)


def entry_bytes(when):
    """An entry time as the calculator takes it: YY MM DD hh mm ss (BCD)."""
    if isinstance(when, (bytes, bytearray)):
        return bytes(when)
    if not 2000 <= when.year <= 2099:
        raise BadArgument("the calculator holds the years 2000-2099 only")
    fields = (when.year - 2000, when.month, when.day, when.hour, when.minute, when.second)
    return bytes(_bcd(v) for v in fields)


def exit_bytes(when):
    """An exit time: the weekday (1 Monday to 7 Sunday) then YY MM DD hh mm ss."""
    if isinstance(when, (bytes, bytearray)):
        return bytes(when)
    return bytes([when.isoweekday()]) + entry_bytes(when)


def _hundredths(amount):
    digits = amount.hex()
    return int(digits) if digits.isdigit() else 0


def _allowance(allowance):
    """"all", a timedelta, or (days, hours, minutes) -> the 3 BCD bytes."""
    if allowance == "all":
        return b"\xA0\x00\x00"
    if isinstance(allowance, datetime.timedelta):
        minutes = int(allowance.total_seconds()) // 60
        allowance = (minutes // 1440, minutes % 1440 // 60, minutes % 60)
    days, hours, minutes = allowance
    if not (0 <= days <= 99 and 0 <= hours <= 99 and 0 <= minutes <= 99):
        raise BadArgument("allowance fields must be 0-99")
    return bytes([_bcd(days), _bcd(hours), _bcd(minutes)])


def fee(mode, params, entry, exit, withdraw_free=False, allowance=None, flag=0):
    """The fee of one stay.

    mode      charging mode 1-10;
    params    the charging-parameter block (32 bytes, 134 for mode 3);
    entry, exit  datetimes (or the calculator's 6 and 7 bytes);
    withdraw_free  withdraw the block's free period;
    allowance  None, "all" (the whole stay free), a timedelta or (days,
              hours, minutes): computed as Softcal() with `flag` (bit 0: the
              allowance covers the start of the stay; bit 1: move the entry;
              bit 2: the shortened stay keeps the free period).

    Returns Fee(amount, overflow, waived) in hundredths.  Raises BadArgument
    for input the calculator refuses.
    """
    params = bytes(params)
    context = lib.qzt_fee_new()
    if not context:
        raise InternalError("out of memory")
    try:
        entry_b, exit_b = entry_bytes(entry), exit_bytes(exit)
        if allowance is None:
            amount = ctypes.create_string_buffer(3)
            scaled = ctypes.c_ulong(0)
            check(lib.qzt_fee_calc(context, int(mode), params, len(params),
                                   1 if withdraw_free else 0, entry_b, exit_b, amount,
                                   ctypes.byref(scaled)), "fee")
            raw = amount.raw
            return Fee(_hundredths(raw), raw == OVERFLOW, 0)
        pay = ctypes.create_string_buffer(3)
        waived = ctypes.create_string_buffer(3)
        check(lib.qzt_fee_allowance(context, int(mode), params, len(params),
                                    _allowance(allowance), 0 if withdraw_free else 1,
                                    int(flag), entry_b, exit_b, pay, waived), "fee")
        return Fee(_hundredths(pay.raw), pay.raw == OVERFLOW, _hundredths(waived.raw))
    finally:
        lib.qzt_fee_free(context)
