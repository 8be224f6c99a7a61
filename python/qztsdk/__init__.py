"""qztsdk: parking controllers, LED boards, the parking fee calculator and
card cryptography, on the C interface of libqztsdk (standard library only).

    import qztsdk
    with qztsdk.Device("192.168.1.100", 5000) as lane:
        lane.barrier("open")

The library is found from QZTSDK_LIBRARY, next to an installed package, or
in the source tree's build folder.
"""

from . import crypto
from ._lib import lib, library_path
from .device import BARRIER_ACTIONS, Device, LedBoard
from .errors import (BadAnswer, BadArgument, BufferTooSmall, Error, InternalError, NoAnswer,
                     NotOpen, OutcomeUnknown, Refused, SendFailed, TooManyOpen)
from .calculator import Fee, fee

__version__ = lib.qzt_version().decode("ascii")

__all__ = [
    "Device", "LedBoard", "BARRIER_ACTIONS", "fee", "Fee", "crypto", "library_path",
    "Error", "BadArgument", "NotOpen", "NoAnswer", "Refused", "BadAnswer", "SendFailed",
    "BufferTooSmall", "TooManyOpen", "OutcomeUnknown", "InternalError", "__version__",
]
