/** @file
 * The C interface of the SDK: parking controllers, LED boards, the fee
 * calculator and the card cryptography, as plain C99 functions.
 *
 * Conventions of every function here:
 *   - The result is an int status: QZT_OK (0) or a negative qzt_status.
 *     qzt_strerror() names a status; qzt_last_error() gives the calling
 *     thread's detail text of its last failure, qzt_last_device_status() the
 *     status byte of a refusal.  Both are thread-local and, like errno, set
 *     only by failing calls.
 *   - Payloads go in and results come out as hex text: two hex digits per
 *     byte, no separators, read in either case, written in upper case.
 *   - A result goes into a caller buffer (char *out, size_t size) as
 *     zero-terminated text.  When it does not fit, the first size - 1
 *     characters and a zero are written, the status is QZT_E_BUFFER and
 *     qzt_last_needed_size() tells the size that would have held it.
 *     QZT_RESULT_MAX bytes hold every result.
 *   - Arguments are checked before anything is sent: a null pointer, text
 *     that is not hex or too long, a value out of range give QZT_E_ARGUMENT
 *     and no frame leaves the host.
 *   - Every function may be called from any thread.  Calls on one device are
 *     serialised; calls on different devices, fee contexts and the crypto
 *     run in parallel.  Nothing throws across this interface.
 *   - Handles are those of the plain QZT_Park_ calls (qztsdk/VokDll.h): a
 *     handle from qzt_open() works with QZT_Park_ReadTime() and the other way
 *     round.
 */
#ifndef QZTSDK_QZT_H
#define QZTSDK_QZT_H

#include <qztsdk/export.h>
#include <qztsdk/version.h>
#include <stddef.h>

#ifndef QZTSDK_HANDLE_DEFINED
#define QZTSDK_HANDLE_DEFINED
/** A device handle: the address of the device object.  0 means none. */
typedef long QZT_SDK_HANDLE;
#define INVALID_QZTSDK_HANDLE 0
#endif

#ifdef __cplusplus
#define QZT_C_FUNCTION extern "C" QZT_API
#else
#define QZT_C_FUNCTION extern QZT_API
#endif

/** Room for every result text of a device operation, terminator included: an
 * answer of 2048 bytes as hex text behind the "05##" record prefix. */
#define QZT_RESULT_MAX 4101

/**
 * @defgroup qzt_status Status codes, errors and version
 * @{
 */

/** Status of every function of this interface. */
typedef enum qzt_status {
    QZT_OK = 0,                 /**< success */
    QZT_E_ARGUMENT = -1,        /**< bad argument; nothing was sent */
    QZT_E_NOT_OPEN = -2,        /**< the handle is not open */
    QZT_E_NO_ANSWER = -3,       /**< no answer from the device after every try */
    QZT_E_REFUSED = -4,         /**< refused by the device (see qzt_last_device_status) */
    QZT_E_BAD_ANSWER = -5,      /**< an answer came that is not usable */
    QZT_E_SEND = -6,            /**< the frame could not be sent, or no socket */
    QZT_E_BUFFER = -7,          /**< output buffer too small (see qzt_last_needed_size) */
    QZT_E_TOO_MANY = -8,        /**< 10 devices are already open for the address */
    QZT_E_OUTCOME_UNKNOWN = -9, /**< a deletion was sent but its confirmation lost */
    QZT_E_INTERNAL = -10        /**< out of memory or another failure inside the library */
} qzt_status;

/** A fixed English name of `status` ("no answer from the device"); "unknown
 * status" for a value that is none of qzt_status. */
QZT_C_FUNCTION const char* qzt_strerror(int status);

/** The calling thread's detail text of its last failure, for example
 * "no answer from 127.0.0.1:47000 after 2 tries"; "" before any failure.
 * Like errno it is only set by a failing call, so read it right after the
 * call that failed.  Valid until the thread's next failing call. */
QZT_C_FUNCTION const char* qzt_last_error(void);

/** The status byte (0-255) of the device's answer behind the calling
 * thread's last failure when that failure was QZT_E_REFUSED with a status
 * byte, else -1. */
QZT_C_FUNCTION int qzt_last_device_status(void);

/** When the calling thread's last failure was QZT_E_BUFFER: the buffer size
 * that holds the result (terminator included).  Otherwise 0. */
QZT_C_FUNCTION size_t qzt_last_needed_size(void);

/** The library's version, "MAJOR.MINOR.PATCH"; equal to QZT_VERSION_STRING of
 * the headers it was built with. */
QZT_C_FUNCTION const char* qzt_version(void);

/** @} */

/**
 * @defgroup qzt_devices Opening and closing devices
 * @{
 */

/** Opens the parking controller at `ip` (dotted-quad IPv4 text) and UDP
 * `port` (1-65535) and probes it.  On QZT_OK `*out` holds the handle;
 * otherwise `*out` is 0.  QZT_E_TOO_MANY when 10 devices are open for the
 * address; QZT_E_NO_ANSWER or QZT_E_REFUSED when the controller does not
 * pass the probe.  Blocks up to about 1.3 s for a silent controller. */
QZT_C_FUNCTION int qzt_open(const char* ip, int port, QZT_SDK_HANDLE* out);

/** Opens the LED board at `ip`:`port` with station address `station`
 * (0-255) and probes it by reading its clock, which must return data.  The
 * handle is registered like a controller's and closed with qzt_close(). */
QZT_C_FUNCTION int qzt_open_led(const char* ip, int port, int station, QZT_SDK_HANDLE* out);

/** Closes a handle.  QZT_E_NOT_OPEN when it is not open (also a second
 * close).  Waits for the calls already running on it. */
QZT_C_FUNCTION int qzt_close(QZT_SDK_HANDLE handle);

/** How a device waits for its answers (see qztsdk/wait.h).  The values
 * are those of qzt::WaitMode. */
typedef enum qzt_wait {
    QZT_WAIT_POLLING = 0, /**< sleep in 20 ms steps between reads (default) */
    QZT_WAIT_EVENT = 1    /**< wait on the socket; a whole answer returns at once */
} qzt_wait;

/** Sets the wait mode of the open device `handle` from its next exchange
 * on: QZT_WAIT_POLLING or QZT_WAIT_EVENT.  Timeouts, tries and results are
 * the same in both modes; only an answer that is complete returns sooner in
 * event mode.  QZT_E_ARGUMENT for another value, QZT_E_NOT_OPEN when the
 * handle is not open.  A new device starts in the mode of the environment
 * variable QZTSDK_WAIT ("event" or "polling"), else polling. */
QZT_C_FUNCTION int qzt_set_wait(QZT_SDK_HANDLE handle, int mode);

/** @} */

/**
 * @defgroup qzt_controller Parking controller commands
 * Each runs one command exchange (two tries; 400 ms per try unless said
 * otherwise).  Texts are hex text and pass to the controller unchanged.
 * @{
 */

/** Equipment output (command 0x05, 600 ms): output mode `work_model` and
 * nullity or sound `sound`, as IVok::park_equipmentOutput maps them. */
QZT_C_FUNCTION int qzt_equipment_output(QZT_SDK_HANDLE handle, int work_model, int sound);

/** Barrier actions of the equipment output (work modes 0-4). */
typedef enum qzt_barrier_action {
    QZT_BARRIER_OPEN = 0,
    QZT_BARRIER_CLOSE = 1,
    QZT_BARRIER_STOP = 2,
    QZT_BARRIER_HOLD_OPEN = 3,
    QZT_BARRIER_RELEASE = 4
} qzt_barrier_action;

/** Moves the barrier: the equipment output with work mode `action` and no
 * sound. */
QZT_C_FUNCTION int qzt_barrier(QZT_SDK_HANDLE handle, int action);

/** Reads the controller clock (command 0x03) as hex text. */
QZT_C_FUNCTION int qzt_read_time(QZT_SDK_HANDLE handle, char* out, size_t size);
/** Sets the controller clock from hex text (command 0x02). */
QZT_C_FUNCTION int qzt_set_time(QZT_SDK_HANDLE handle, const char* time_hex);
/** Work mode (command 0x04): 0 sends A5, any other value 5A. */
QZT_C_FUNCTION int qzt_set_work_mode(QZT_SDK_HANDLE handle, int mode);
/** Initialisation (command 0x01): 1 55, 2 BB, 3 CC, 4 5A, other 55. */
QZT_C_FUNCTION int qzt_init_device(QZT_SDK_HANDLE handle, int op_type);

/** Reads the oldest pass record (command 0x07, 500 ms); a kind-5 record
 * keeps its "05##" prefix.  An answer without a record (the queue is
 * empty) gives QZT_OK and the empty text; any other result of fewer than 8
 * characters is QZT_E_BAD_ANSWER. */
QZT_C_FUNCTION int qzt_read_record(QZT_SDK_HANDLE handle, char* out, size_t size);
/** Deletes the oldest pass record (command 0x22).  The frame is sent once;
 * QZT_E_OUTCOME_UNKNOWN when no confirmation came: the record may or may not
 * be gone, so read the oldest record again before deleting again. */
QZT_C_FUNCTION int qzt_delete_record(QZT_SDK_HANDLE handle);
/** The number of stored pass records (command 0x06) into `*count`. */
QZT_C_FUNCTION int qzt_record_count(QZT_SDK_HANDLE handle, unsigned long* count);

/** Voice output (command 0x16): sub-command `command` (0-255) and data. */
QZT_C_FUNCTION int qzt_voice(QZT_SDK_HANDLE handle, int command, const char* data_hex);
/** The LED title of the controller's own display (command 0x16, A4). */
QZT_C_FUNCTION int qzt_write_led_title(QZT_SDK_HANDLE handle, const char* title_hex);

/** Token list (commands 0x11 and 0x17). */
QZT_C_FUNCTION int qzt_add_token(QZT_SDK_HANDLE handle, const char* token_hex);
QZT_C_FUNCTION int qzt_remove_token(QZT_SDK_HANDLE handle, const char* token_hex);

/** Information list (commands 0x0A, 0x0B, 0x0C). */
QZT_C_FUNCTION int qzt_write_information(QZT_SDK_HANDLE handle, const char* data_hex);
QZT_C_FUNCTION int qzt_delete_information(QZT_SDK_HANDLE handle, const char* data_hex);
QZT_C_FUNCTION int qzt_read_information(QZT_SDK_HANDLE handle, const char* data_hex, char* out,
                                        size_t size);

/** Charge templates and card charging models (commands 0x0D, 0x0E, 0x0F). */
QZT_C_FUNCTION int qzt_write_charge_template(QZT_SDK_HANDLE handle, const char* model_hex,
                                             const char* template_hex);
QZT_C_FUNCTION int qzt_read_charge_template(QZT_SDK_HANDLE handle, const char* model_hex, char* out,
                                            size_t size);
QZT_C_FUNCTION int qzt_write_card_charge_model(QZT_SDK_HANDLE handle, const char* card_hex,
                                               const char* model_hex);

/** AIC data blocks (commands 0x1E, 0x1F, 0x25, 0x26). */
QZT_C_FUNCTION int qzt_read_aic(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_aic(QZT_SDK_HANDLE handle, const char* data_hex);
QZT_C_FUNCTION int qzt_read_aic_ext(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_aic_ext(QZT_SDK_HANDLE handle, const char* data_hex);

/** Toll transaction data (commands 0x1C, 0x1B). */
QZT_C_FUNCTION int qzt_read_toll_tx(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_toll_tx(QZT_SDK_HANDLE handle, const char* tx_hex);

/** Manager number, firmware information, device number, password
 * (commands 0x13, 0x15, 0x20, 0x21, 0x1D, 0x14). */
QZT_C_FUNCTION int qzt_read_manager_no(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_manager_no(QZT_SDK_HANDLE handle, const char* manager_hex);
QZT_C_FUNCTION int qzt_read_firmware(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_read_device_no(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_device_no(QZT_SDK_HANDLE handle, int device_no);
QZT_C_FUNCTION int qzt_write_device_password(QZT_SDK_HANDLE handle, const char* password);

/** The controller's own address and port and the host's (command 0x23);
 * addresses are dotted-quad IPv4 texts, ports 0-65535. */
QZT_C_FUNCTION int qzt_set_address(QZT_SDK_HANDLE handle, const char* device_ip, int device_port,
                                   const char* host_ip, int host_port);

/** The fee the controller computes from toll data (command 0x1A) into
 * `*fee`, in the controller's unit. */
QZT_C_FUNCTION int qzt_fee_by_aic(QZT_SDK_HANDLE handle, const char* toll_hex, long* fee);

/** @} */

/**
 * @defgroup qzt_setup System setup
 * @{
 */

/** Reads the 24 setup items as the 28-character setup text. */
QZT_C_FUNCTION int qzt_read_setup(QZT_SDK_HANDLE handle, char* out, size_t size);
/** Writes setup item `item` (0-23): items 12-15 take a byte 0-255, the
 * others the switch values 0 and 1. */
QZT_C_FUNCTION int qzt_write_setup(QZT_SDK_HANDLE handle, int item, int value);

/** @} */

/**
 * @defgroup qzt_raw Raw commands, identity and card blocks
 * @{
 */

/** A raw command: machine number, command code and payload as hex text
 * ("0107" runs command 7); the result string into `out`. */
QZT_C_FUNCTION int qzt_raw(QZT_SDK_HANDLE handle, const char* command_hex, char* out, size_t size);
/** The identity number (command 0x10). */
QZT_C_FUNCTION int qzt_read_id(QZT_SDK_HANDLE handle, char* out, size_t size);
/** Card data blocks (commands 0x08, 0x09); `block` 0-255. */
QZT_C_FUNCTION int qzt_read_block(QZT_SDK_HANDLE handle, int block, char* out, size_t size);
QZT_C_FUNCTION int qzt_write_block(QZT_SDK_HANDLE handle, int block, const char* data_hex);

/** @} */

/**
 * @defgroup qzt_led LED board commands
 * The LED exchange (two tries, 400 ms per receive).  Texts are hex text:
 * the bytes the board shows or takes.
 * @{
 */

QZT_C_FUNCTION int qzt_led_read_time(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_led_set_time(QZT_SDK_HANDLE handle, const char* time_hex);
QZT_C_FUNCTION int qzt_led_init(QZT_SDK_HANDLE handle);
QZT_C_FUNCTION int qzt_led_free_lots(QZT_SDK_HANDLE handle, const char* lots_hex);
QZT_C_FUNCTION int qzt_led_set_pattern(QZT_SDK_HANDLE handle, const char* mask_hex);
QZT_C_FUNCTION int qzt_led_get_pattern(QZT_SDK_HANDLE handle, char* out, size_t size);
QZT_C_FUNCTION int qzt_led_scroll_speed(QZT_SDK_HANDLE handle, const char* speed_hex);
QZT_C_FUNCTION int qzt_led_show_style(QZT_SDK_HANDLE handle, const char* style_hex);
QZT_C_FUNCTION int qzt_led_title(QZT_SDK_HANDLE handle, const char* title_hex);
QZT_C_FUNCTION int qzt_led_standby(QZT_SDK_HANDLE handle, const char* message_hex);
QZT_C_FUNCTION int qzt_led_welcome(QZT_SDK_HANDLE handle, const char* lots_hex);
QZT_C_FUNCTION int qzt_led_goodbye(QZT_SDK_HANDLE handle, const char* lots_hex);
QZT_C_FUNCTION int qzt_led_maintenance(QZT_SDK_HANDLE handle);
/** Shows a message now (LED command 0x43). */
QZT_C_FUNCTION int qzt_led_text(QZT_SDK_HANDLE handle, const char* message_hex);
QZT_C_FUNCTION int qzt_led_set_address(QZT_SDK_HANDLE handle, const char* device_ip,
                                       int device_port, const char* host_ip, int host_port);

/** @} */

/**
 * @defgroup qzt_fee Parking fee calculator
 * The calculator of qztsdk/calmoney.h on a caller-owned context: the same
 * results as CalMoney() and Softcal(), and no global of the library is read
 * or written, so contexts run in parallel threads.  One context serves one
 * thread at a time.
 *
 * Times and amounts are packed BCD: entry 6 bytes (year, month, day, hour,
 * minute, second), exit 7 bytes (weekday 1-7 first), amounts 3 bytes in
 * hundredths, 99 99 99 when not payable.
 * @{
 */

typedef struct qzt_fee qzt_fee;

/** A new context, or NULL when out of memory. */
QZT_C_FUNCTION qzt_fee* qzt_fee_new(void);
/** Frees a context; NULL is ignored. */
QZT_C_FUNCTION void qzt_fee_free(qzt_fee* fee);

/** What CalMoney() does: mode 1-10, `params` of `params_len` bytes (32, 134
 * for mode 3; a shorter block is QZT_E_ARGUMENT), `withdraw_free` nonzero
 * withdraws the block's free period.  `amount` receives the 3-byte amount;
 * `scaled` (may be NULL) CalMoney()'s return value.  Input that CalMoney()
 * refuses gives QZT_E_ARGUMENT, with the amount 99 99 99 written; QZT_OK with
 * 99 99 99 is a fee that does not fit in six digits. */
QZT_C_FUNCTION int qzt_fee_calc(qzt_fee* fee, int mode, const unsigned char* params,
                                size_t params_len, int withdraw_free, const unsigned char entry[6],
                                const unsigned char exit[7], unsigned char amount[3],
                                unsigned long* scaled);

/** What Softcal() does: `allowance` 3 bytes BCD days, hours, minutes (first
 * byte A0: the whole stay free); `grant_free` is Softcal()'s `sta`, `flag`
 * its flag.  `pay` and `waived` receive 3 bytes each.  Input that Softcal()
 * refuses gives QZT_E_ARGUMENT, with pay 99 99 99 and waived 00 00 00
 * written. */
QZT_C_FUNCTION int qzt_fee_allowance(qzt_fee* fee, int mode, const unsigned char* params,
                                     size_t params_len, const unsigned char allowance[3],
                                     int grant_free, int flag, const unsigned char entry[6],
                                     const unsigned char exit[7], unsigned char pay[3],
                                     unsigned char waived[3]);

/** @} */

/**
 * @defgroup qzt_crypto Card cryptography
 * DES, two-key triple DES, the 4-byte MAC and the TAC of qztsdk/endes.h with
 * explicit lengths; every length is checked (QZT_E_ARGUMENT).
 * @{
 */

/** DES of one 8-byte block under an 8-byte key; `out` may be `in`. */
QZT_C_FUNCTION int qzt_des_encrypt(const unsigned char* key, size_t key_len,
                                   const unsigned char* in, size_t in_len, unsigned char* out,
                                   size_t out_size);
QZT_C_FUNCTION int qzt_des_decrypt(const unsigned char* key, size_t key_len,
                                   const unsigned char* in, size_t in_len, unsigned char* out,
                                   size_t out_size);
/** Two-key triple DES (16-byte key) of one 8-byte block. */
QZT_C_FUNCTION int qzt_3des_encrypt(const unsigned char* key, size_t key_len,
                                    const unsigned char* in, size_t in_len, unsigned char* out,
                                    size_t out_size);
QZT_C_FUNCTION int qzt_3des_decrypt(const unsigned char* key, size_t key_len,
                                    const unsigned char* in, size_t in_len, unsigned char* out,
                                    size_t out_size);

/** MAC padding: zero bytes (calmac) or 0x80 then zeros (calmac_KWRDP). */
typedef enum qzt_mac_padding { QZT_MAC_ZEROS = 0, QZT_MAC_80 = 1 } qzt_mac_padding;

/** The 4-byte MAC of `data` under the 16-byte key, started from the 4-byte
 * initial value `iv` (NULL: zeros), into `mac`. */
QZT_C_FUNCTION int qzt_mac(const unsigned char* key, size_t key_len, const unsigned char* iv,
                           const unsigned char* data, size_t data_len, int padding,
                           unsigned char mac[4]);

/** The TAC: `key_hex` 32 hex digits, `data` 112 characters, `card_no` 8
 * characters; `tac_hex` receives 8 hex digits and a terminator (size at
 * least 9). */
QZT_C_FUNCTION int qzt_tac(const char* key_hex, const char* data, const char* card_no,
                           char* tac_hex, size_t size);

/** @} */

#endif /* QZTSDK_QZT_H */
