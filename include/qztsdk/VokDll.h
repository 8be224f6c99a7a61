/** @file
 * Plain calls of the SDK: open a parking controller, run the everyday
 * commands on its handle, close it.
 *
 * Return codes: 0 success; 9 failure or unregistered handle; 8 missing output
 * buffer (null, or a negative size; nothing is sent); -1 for
 * QZT_Park_PlayVoice and QZT_Park_GetRecordCount on an unregistered handle.
 * A null text argument is a failure (nothing is sent).  Text arguments are
 * hex text, sent unchanged (see IVok).
 *
 * Output buffers: on a call that reaches the device the whole buffer is
 * cleared, then the first min(length of the result, bufferSize) characters
 * of the result string are copied in.  The copy is zero-terminated only when
 * bufferSize is larger than the result; a result of bufferSize characters or
 * more fills the buffer without a terminator.  The result is copied whatever
 * it is, so a failing call leaves its status text (for example "9") in the
 * buffer.  On an unregistered handle the buffer is not touched.  To get a C
 * string in every case, pass one byte less than the buffer holds and set the
 * last byte to 0 yourself.
 *
 * Reasons: every call records why it ended as it did for the calling thread
 * (qzt::lastOutcome() in qztsdk/outcome.h): a silent device, a refusal with
 * its status byte, an unusable answer, a refused argument, a handle that is
 * not open.
 *
 * Blocking: each call blocks its thread for the exchange of its device
 * operation (timeouts and retries: see IVok and CVokUdpObj).  The library
 * starts no threads, timers or queues of its own.
 *
 * Thread-safety: every call may be made from any thread, also concurrently
 * with opens and closes.  Calls on different handles run in parallel; calls
 * on one handle take turns.  A close waits only for the call whose exchange
 * is on the wire; calls still waiting for their turn, and calls that start
 * after the close, fail at once as on an unregistered handle, without an
 * exchange.
 *
 * Handles: a handle is the address of its device object, but it is never
 * used as a pointer: a value that is not registered (0, a closed handle, any
 * other number) is simply not found.  The memory of the last 64 closed device
 * objects is held back, so an open never returns a handle closed shortly
 * before; a stale handle stays unregistered.  The library's state is never
 * destroyed, so calls running at process exit, or exit handlers that close
 * devices, are safe.
 *
 * Linkage: every call has C linkage except QZT_Park_PreToken and
 * QZT_Park_RemoveToken, which have C++ linkage and are declared only for C++.
 */
#ifndef QZTSDK_VOKDLL_H
#define QZTSDK_VOKDLL_H

#include <qztsdk/export.h>

#ifndef QZTSDK_HANDLE_DEFINED
#define QZTSDK_HANDLE_DEFINED
/** A device handle: the address of the device object.  0 means none. */
typedef long QZT_SDK_HANDLE;
#define INVALID_QZTSDK_HANDLE 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opens the parking controller at `ip` (dotted-quad IPv4 text, at most 19
 * characters) and UDP `port`: re-reads "./sdkconfig" (Utility::reloadConfig),
 * reseeds the process's rand() generator with the current time, creates its
 * socket and device object and probes it with one equipment-output command
 * (26/2, payload 4A 81).  Only a controller that answers the probe with
 * success is registered.
 *
 * `port` is the 16-bit port field: ports above 32767 are passed as their
 * negative short value ((short)(unsigned short)40000) and reach the right
 * port.  Several opens of one address give independent devices, each with
 * its own socket and handle, up to 10 per address (compared as 32-bit
 * addresses).
 *
 * Returns the new handle, or 0 when the text is not an IPv4 address, 10
 * devices are already open for that address, the socket cannot be set up, or
 * the controller does not answer the probe with success.  A failed open
 * releases everything it created.  Blocks up to about 1.3 s for a silent
 * controller.
 *
 * Log lines (when logging is on): `connect device <ip>: CVokUdpObj-><id>`,
 * then `open device success, handle = <handle>`, or one of
 * `invalid device address, ip=<ip>`, `instance count > 10`,
 * `create tunnel fail`, `open tunnel fail`,
 * `cannot open device,ip=<ip>,port=<port>`. */
QZT_API QZT_SDK_HANDLE QZT_Park_OpenDevice_TCP(const char* ip, short port);

/** Closes a handle: removes it from the registry, closes its socket and
 * destroys the device object.  1 when it was open, 0 when it is not
 * registered (also for 0 and for a second close).  Sends nothing and logs
 * nothing.  Waits for the call on the wire, not for calls queued behind it
 * (those fail at once). */
QZT_API int QZT_Park_CloseDevice(QZT_SDK_HANDLE hDevice);

/** Equipment output (barrier, display and sound; see IVok): 0 when the
 * controller confirms, else 9. */
QZT_API int QZT_Park_EquipmentOutput(QZT_SDK_HANDLE hDevice, unsigned char WorkModel,
                                     unsigned char NullityOrSound);

/** Reads the controller clock (IVok::park_readTime) as hex text in the
 * controller's layout into the buffer.  0 when the result has at least 2
 * characters, 9 otherwise (also for "0", a bare success without data, which
 * stays in the buffer); 8 for a null buffer or a negative size (nothing is
 * sent). */
QZT_API int QZT_Park_ReadTime(QZT_SDK_HANDLE hDevice, char* pOutBuffer, int bufferSize);

/** Sets the controller clock from hex text in the controller's layout (for
 * example a text read by QZT_Park_ReadTime): 0 when confirmed, else 9. */
QZT_API int QZT_Park_LoadTime(QZT_SDK_HANDLE hDevice, const char* TimeStr);

/** Deletes the oldest pass record (IVok::park_deleteRecord): 0 when
 * confirmed, else 9.  The deletion frame is sent once; 9 means the outcome is
 * unknown (the confirmation may have been lost after the record was
 * deleted): re-read the oldest record before deleting again.  The code does
 * not tell status bytes apart (the outcome carries the byte); the deletion
 * writes no log line. */
QZT_API int QZT_Park_DeleteRecord(QZT_SDK_HANDLE hDevice);

/** Reads the oldest pass record (IVok::park_readRecord) into the buffer (a
 * kind-5 record keeps its "05##" prefix).  0 when the result has at least 8
 * characters, 9 otherwise (also for "0", no record stored, which stays in
 * the buffer); 8 for a null buffer or a negative size (nothing is sent).
 * An answer is at most 2048 bytes, so a record is at most 4086 characters,
 * prefix included: a buffer of 4096 bytes always holds it. */
QZT_API int QZT_Park_ReadRecord(QZT_SDK_HANDLE hDevice, char* pOutBuffer, int bufferSize);

/** Voice output `command` with data `DataStr` (hex text; see
 * IVok::park_playVoice): 0 when confirmed, 9 on failure, -1 for an
 * unregistered handle. */
QZT_API int QZT_Park_PlayVoice(QZT_SDK_HANDLE hDevice, unsigned char command, const char* DataStr);

/** The number of stored pass records (IVok::park_getRecordCount).  The
 * result string is read as a hexadecimal number, as the \%x conversion of
 * scanf reads it (leading blanks skipped, reading stops at the first
 * character that is not a hex digit): "0012" gives 18, "0" gives 0.  -1 when
 * the handle is unregistered, the result is "9", or it has no hex digit to
 * read. */
QZT_API int QZT_Park_GetRecordCount(QZT_SDK_HANDLE hDevice);

/** Sets the controller's own address and port and the host's address and
 * port it reports to (IVok::park_setIpAddress): 0 when confirmed, else 9.  An
 * address text that is not an IPv4 address in the forms
 * QZT_Park_OpenDevice_TCP accepts ("192.168.1.300", "", "lane-1") gives 9 and
 * nothing is sent.  The handle keeps talking to the old address: close it
 * and open the new one once the controller has moved. */
QZT_API int QZT_Park_SetIpAddress(QZT_SDK_HANDLE hDevice, const char* devIp, short devPort,
                                  const char* hostIp, short hostPort);

/** Raw command `data` (machine number, command code, payload as hex text; see
 * IVok::pub_sendData); the result string is copied into the buffer.  0 when
 * the result is "0" or has at least 2 characters, 9 otherwise (also for a
 * text shorter than 4 characters or of odd length, which is not sent); 8 for
 * a null buffer or a negative size (nothing is sent). */
QZT_API int QZT_Park_IoctlRaw(QZT_SDK_HANDLE hDevice, const char* data, char* pOutBuffer,
                              const int bufferSize);

#ifdef __cplusplus
}  // extern "C"

#include <qztsdk/IVok.h>

/** Token lists (IVok::park_preToken, IVok::park_removeToken; C++ linkage,
 * exported under their mangled names): 0 when confirmed, else 9. */
QZT_API int QZT_Park_PreToken(QZT_SDK_HANDLE hDevice, const char* tokenInfo);
QZT_API int QZT_Park_RemoveToken(QZT_SDK_HANDLE hDevice, const char* tokenInfo);

/** The device object of a handle, or null for 0 or an unregistered handle:
 * the way to the operations that have no plain call (system setup, LED
 * commands, card blocks, ...).  The pointer is valid only until the handle is
 * closed; do not close the handle while you use it. */
QZT_API IVok* GetParkVok(QZT_SDK_HANDLE hDevice);

/** Adds to `instanceCount` the number of open controllers whose address
 * equals `ip` (compared as 32-bit addresses, so other written forms of the
 * same address count) and returns the one with the highest handle, or null.
 * `instanceCount` is only incremented: set it to 0 first. */
QZT_API IVok* GetParkVok(char* ip, int& instanceCount);
#endif

#endif /* QZTSDK_VOKDLL_H */
