/// @file
/// How a device's tunnel waits for an answer: the wait modes.
///
/// Polling (the default) sleeps in steps of 20 ms between non-blocking reads:
/// even an answer that is already there costs two steps, about 40 ms.
///
/// Event waits on the socket itself and returns as soon as the bytes joined so
/// far are one whole answer frame, so an answered command costs about one
/// round trip.  An answer is whole when it is
///   - a controller answer AC kind body xor sum CA whose two bytes before the
///     end byte are the XOR and the sum (mod 256) of its body, or
///   - for the LED exchange (answers 0B .. B0, which carry no check bytes), a
///     run of two bytes or more that begins with 0B and ends with B0.
/// Datagrams already waiting behind a whole answer are joined to it, so that
/// two answers sent back to back are still rejected as glued frames.
///
/// Event mode falls back to the polling rules -- it keeps joining datagrams
/// that follow within 20 ms of each other and returns when none follows --
/// whenever the joined bytes are not yet a whole answer: an answer split over
/// datagrams before its last piece came, an end byte without matching check
/// bytes (a controller that sends other bytes there), any other layout.  The
/// timeouts, the tries, the filter on the device's address, the buffer limits
/// and every result rule are those of polling: a silent device costs exactly
/// as long in both modes, and the LED exchange keeps its 40 ms pause before
/// each send.
///
/// The mode is chosen per device: UdpTunnel::setWaitMode(), or
/// qzt::setWaitMode() on a handle.  A new tunnel starts in the mode named by
/// the environment variable QZTSDK_WAIT when the tunnel is made ("event" or
/// "polling"; unset or any other text: polling).
#ifndef QZTSDK_WAIT_H
#define QZTSDK_WAIT_H

#include <qztsdk/export.h>

#ifndef QZTSDK_HANDLE_DEFINED
#define QZTSDK_HANDLE_DEFINED
/** A device handle: the address of the device object.  0 means none. */
typedef long QZT_SDK_HANDLE;
#define INVALID_QZTSDK_HANDLE 0
#endif

namespace qzt {

/// How a tunnel waits for an answer.  The values are stable (they are
/// stored in the tunnel and cross the C interface as integers).
enum class WaitMode : int {
    /// Sleep 20 ms between non-blocking reads (the default).
    Polling = 0,
    /// Wait on the socket; a whole answer returns at once.
    Event = 1,
};

/// Sets the wait mode of the open device `handle` from its next exchange on.
/// False when the handle is not open or its tunnel is not a UdpTunnel.
/// Thread-safe: may be called while other threads use the handle.
QZT_API bool setWaitMode(QZT_SDK_HANDLE handle, WaitMode mode);

/// The wait mode of the open device `handle`; Polling when it is not open.
QZT_API WaitMode waitMode(QZT_SDK_HANDLE handle);

/// "polling" or "event".
QZT_API const char* waitModeName(WaitMode mode);

/// Reads "polling" or "event" (as qztctl and qztd configurations spell it)
/// into `mode`; false, with `mode` untouched, for any other text.
QZT_API bool parseWaitMode(const char* text, WaitMode& mode);

}  // namespace qzt

#endif  // QZTSDK_WAIT_H
