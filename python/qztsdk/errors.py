"""The exceptions of the package, one per status code of qzt.h."""

from ._lib import lib

__all__ = [
    "Error", "BadArgument", "NotOpen", "NoAnswer", "Refused", "BadAnswer", "SendFailed",
    "BufferTooSmall", "TooManyOpen", "OutcomeUnknown", "InternalError", "check",
]


class Error(Exception):
    """A call of the SDK failed.  `code` is the qzt_status, the message the
    library's detail text."""

    code = None

    def __init__(self, message, code=None):
        super().__init__(message)
        if code is not None:
            self.code = code


class BadArgument(Error, ValueError):
    """An argument was refused before anything was sent."""

    code = -1


class NotOpen(Error):
    """The device is not (or no longer) open."""

    code = -2


class NoAnswer(Error):
    """The device did not answer after every try."""

    code = -3


class Refused(Error):
    """The device refused; `status` is its status byte, or None when the
    refusal carried none."""

    code = -4

    def __init__(self, message, code=None, status=None):
        super().__init__(message, code)
        self.status = status


class BadAnswer(Error):
    """An answer came that is not usable."""

    code = -5


class SendFailed(Error):
    """The frame could not be sent, or no socket could be set up."""

    code = -6


class BufferTooSmall(Error):
    code = -7


class TooManyOpen(Error):
    """10 devices are already open for the address."""

    code = -8


class OutcomeUnknown(Error):
    """A record deletion was sent but its confirmation lost: read the oldest
    record again before deleting again."""

    code = -9


class InternalError(Error):
    code = -10


_BY_CODE = {cls.code: cls for cls in (
    BadArgument, NotOpen, NoAnswer, Refused, BadAnswer, SendFailed, BufferTooSmall,
    TooManyOpen, OutcomeUnknown, InternalError)}


def check(status, what):
    """Raises the exception of a status other than QZT_OK."""
    if status == 0:
        return
    detail = (lib.qzt_last_error() or b"").decode("utf-8", "replace")
    text = "%s: %s" % (what, detail or lib.qzt_strerror(status).decode())
    cls = _BY_CODE.get(status, Error)
    if cls is Refused:
        device_status = lib.qzt_last_device_status()
        raise Refused(text, status, None if device_status < 0 else device_status)
    raise cls(text, status)
