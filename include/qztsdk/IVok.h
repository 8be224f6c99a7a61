// The device object: every controller and LED command of the SDK.
#ifndef QZTSDK_IVOK_H
#define QZTSDK_IVOK_H

#include <qztsdk/AppProtocol.h>
#include <qztsdk/DataTunnel.h>
#include <qztsdk/export.h>
#include <qztsdk/thread_annotations.h>

#include <mutex>
#include <string>

#ifndef QZTSDK_HANDLE_DEFINED
#define QZTSDK_HANDLE_DEFINED
/// A device handle: the address of the device object.  0 means none.
typedef long QZT_SDK_HANDLE;
#define INVALID_QZTSDK_HANDLE 0
#endif

/// A device reached by the SDK: a parking controller (park_ operations), an
/// LED display board (led_ operations) or either (pub_ operations).
///
/// Result strings.  Every command returns text:
///   "0"        the device reported success;
///   "1".."8", "C", "2"  a status result mapped from the controller's status
///              code (see CAppProtocol::getErrorCode);
///   "9"        no valid answer after all tries, a refused argument, or a
///              refusal by the device;
///   hex text   the answer's payload (possibly empty); a kind-5 answer carries
///              the prefix "05##" before its payload.
/// Every operation also records its outcome for the calling thread: see
/// qztsdk/outcome.h (why a "9": no answer, refusal, unusable answer, refused
/// argument, ...).
/// Text arguments are hex text (an even number of hex digits, at most 2046)
/// and are sent unchanged; an odd-length or too long text, or a null pointer,
/// gives "9" and nothing is sent.
///
/// Timing.  A command blocks the calling thread for its exchange: with no
/// answer, about tries x (timeout + 20 ms); an immediate answer costs about
/// 40 ms (the tunnel polls in 20 ms steps).  The timeout is 400 ms per try
/// unless an operation says otherwise (record read 500 ms, equipment output
/// 600 ms).  Every led_ operation runs one LED exchange (executeCommandLed,
/// 400 ms) to station m_addrNo.
///
/// Thread-safety.  Each object serialises its exchanges with its own mutex, so
/// commands may be issued on one object from several threads; commands on
/// different objects run in parallel.  The public fields are part of the
/// object layout (and so of the binary interface); do not change them while
/// commands run.
///
/// The virtual operations are part of the binary interface: applications call
/// them through the table of virtual functions, so their order never changes.
class QZT_API IVok {
public:
    IVok();
    virtual ~IVok();

    /// Version byte of the command frames (0x10 on CVokUdpObj).
    virtual void setVersion(unsigned char newVal);
    /// Product type byte of the command frames (0x51 on CVokUdpObj).
    virtual void setProductType(unsigned char newVal);
    /// Hands the object its tunnel; the object owns it from then on.
    virtual void setDataTunnel(IDataTunnel* pDataTunnel);

    /// The command exchange: sends `command` with the payload `dataStr` (hex
    /// text) and waits up to `timeout` ms per try for the answer.
    virtual std::string executeCommand(unsigned char command, std::string dataStr, int timeout) = 0;
    /// The LED exchange: sends an LED frame to station m_addrNo, waits 40 ms
    /// before each send and up to two receives of `timeout` ms per try.
    /// "0" for an acknowledgement (byte 1 = 0xFF), the hex text of the bytes
    /// between the first and the last otherwise, "9" for no answer, an answer
    /// of one byte, or a payload of more than 1019 bytes (nothing is sent).
    /// m_tryCount tries; no log line.  A silent board costs about 1.8 s.
    virtual std::string executeCommandLed(unsigned char command, std::string dataStr, int timeout);
    /// Returns "" at once on CVokUdpObj; performs no exchange.
    virtual std::string readResult(int timeout) = 0;

    /// Raw command: `data` is machine number (2 hex digits, not sent), command
    /// code (2 hex digits) and payload hex text.  "9" without sending for a
    /// text shorter than 4 characters or of odd length.  Timeout 400 ms.
    virtual std::string pub_sendData(const char* data);
    /// Identity number (command 0x10): the 12-digit number, a one-character
    /// status, or the result of one repeated request when the first answer had
    /// another length; "9" when the first result is empty.  The two exchanges
    /// are separate turns on the object, so another thread's command may run
    /// between them.
    virtual std::string pub_readIdNo();
    /// Card block read (command 0x08).  Payload: the block number, one byte.
    virtual std::string pub_readBlock(unsigned char BlockNo);
    /// Card block write (command 0x09).  Payload: the block number, one byte,
    /// followed by `DataStr` unchanged.
    virtual std::string pub_writeBlock(unsigned char BlockNo, const char* DataStr);

    /// Probe: equipment output 26/2 (payload 4A 81); 1 when the controller
    /// answers with success, else 0.  Sets the product type 0x51.
    virtual int park_openDevice();
    /// Returns 1; does nothing.
    virtual int park_closeDevice();
    /// Equipment output (command 0x05, 600 ms), a two-byte payload: WorkModel
    /// 0-4 -> 20-24, 5-11 -> 30-36, 26 -> 4A, other -> 80; NullityOrSound
    /// 0 -> 00, 1 -> 01, 2-8 -> 81-87, 9 -> 02, other -> 88.  The meaning of
    /// the codes on the equipment is the controller's.  An exception inside is
    /// caught, logged as `park_equipmentOutput fail:<what>`, and gives "9".
    virtual std::string park_equipmentOutput(unsigned char WorkModel, unsigned char NullityOrSound);
    virtual std::string park_readTime();                     ///< 0x03
    virtual std::string park_loadTime(const char* TimeStr);  ///< 0x02
    /// Work mode (0x04): "A5" for 0, "5A" for any other value.
    virtual std::string park_setWorkModel(int Model);
    /// Oldest pass record (0x07, 500 ms) as hex text; a kind-5 answer keeps
    /// the prefix "05##".  "0" when the controller holds no record (a record
    /// answer without one).
    virtual std::string park_readRecord();
    /// Deletes the oldest record (command 0x22): "0" when the controller
    /// confirms (answer bytes 1-2 = 02 88), "9" otherwise.  The frame is sent
    /// once per call (two waits of 200 ms), never again: "9" means the outcome
    /// is *unknown*, not "not deleted" -- the confirmation may have been lost
    /// after the controller deleted the record.  Re-read the oldest record to
    /// tell before deleting again.
    virtual std::string park_deleteRecord() = 0;
    /// Voice output (0x16): payload 52 52 `command` `DataStr`.
    virtual std::string park_playVoice(unsigned char command, const char* DataStr);
    virtual std::string park_readAIC();                         ///< 0x1F
    virtual std::string park_readAICExt();                      ///< 0x26
    virtual std::string park_writeAIC(const char* DataStr);     ///< 0x1E
    virtual std::string park_writeAICExt(const char* DataStr);  ///< 0x25
    /// Initialisation (0x01): opType 2 -> BB, 3 -> CC, 4 -> 5A, other -> 55.
    virtual std::string park_init(int opType);
    /// Record count (0x06) as hex text.
    virtual std::string park_getRecordCount();
    virtual std::string park_writeInformation(const char* tokenData);   ///< 0x0A
    virtual std::string park_deleteInformation(const char* tokenData);  ///< 0x0B
    virtual std::string park_readInformation(const char* tokenData);    ///< 0x0C
    /// Charge template (0x0D): payload chargeModel then templateData.
    virtual std::string park_writeChargeTemplate(const char* chargeModel, const char* templateData);
    virtual std::string park_readChargeTemplate(const char* chargeModel);  ///< 0x0E
    /// Card charging model (0x0F): payload cardModel then chargeModel.
    virtual std::string park_writeCardChargeModel(const char* cardModel, const char* chargeModel);
    virtual std::string park_getSZTollTx();                       ///< 0x1C
    virtual std::string park_writeSZTollTx(const char* txData);   ///< 0x1B
    virtual std::string park_preToken(const char* tokenInfo);     ///< 0x11
    virtual std::string park_removeToken(const char* tokenInfo);  ///< 0x17
    /// System setup (0x12, payload BB CC): the 28-character setup text (items
    /// 0-11 and 16-23 as "0" for the byte A5 and "1" for any other byte, items
    /// 12-15 as two hex digits each) or "9".
    virtual std::string park_readSystemSetup();
    /// Writes one setup item (0x12): `param` 0-23; switch items (0-11, 16-23)
    /// take 0 (sent as A5) or 1 (sent as 5A), items 12-15 any byte.  "5"
    /// without sending for other arguments.
    virtual std::string park_writeSystemSetup(unsigned char param, unsigned char value);
    virtual std::string park_readManagerNo();                        ///< 0x13
    virtual std::string park_writeManagerNo(const char* managerNo);  ///< 0x15
    /// LED title on the controller (0x16): payload 52 52 A4 `ledTitle`.
    virtual std::string park_writeLedTitle(const char* ledTitle);
    /// Device password (0x14): `hexPwd` in its scrambled transfer form (see
    /// CAppProtocol::tranPwd).  The password never appears in the log.
    virtual std::string park_writeDevicePwd(const char* hexPwd);
    virtual std::string park_readFirmwareInfo();                     ///< 0x20
    virtual std::string park_readDeviceNo();                         ///< 0x21
    virtual std::string park_writeDeviceNo(unsigned char deviceNo);  ///< 0x1D
    /// Network addresses (0x23): 12 bytes, device address (4 octets), device
    /// port (2 bytes, big-endian), host address, host port.  Both addresses
    /// must be IPv4 texts in the forms QZT_Park_OpenDevice_TCP accepts; any
    /// other text ("192.168.1.300", "", "lane-1", null) gives "9" and nothing
    /// is sent.
    virtual std::string park_setIpAddress(const char* devIp, short devPort, const char* hostIp,
                                          short hostPort);
    /// Fee query (0x1A): the fee read as a decimal number from a 6-digit
    /// answer (or the first 6 digits of a 12-digit one), else -1.  The unit is
    /// the controller's.
    virtual int park_calParkingFeeByAIC(const char* tollData);

    /// LED board probe (0x31, the time request): 1 when the board answers
    /// with data, else 0.
    virtual int led_openDevice();
    /// Returns 1; does nothing.
    virtual int led_closeDevice();
    virtual std::string led_readTime();                              ///< 0x31
    virtual std::string led_loadTime(const char* TimeStr);           ///< 0x30
    virtual std::string led_init();                                  ///< 0x32
    virtual std::string led_setFreeLot(const char* freeLot);         ///< 0x33
    virtual std::string led_setShowPattern(const char* formatMask);  ///< 0x34
    virtual std::string led_getShowPattern();                        ///< 0x35
    virtual std::string led_setScrollSpeed(const char* speed);       ///< 0x36
    virtual std::string led_setShowStyle(const char* showStyle);     ///< 0x37
    virtual std::string led_setTitle(const char* title);             ///< 0x38
    virtual std::string led_setStandbyMessage(const char* message);  ///< 0x39
    virtual std::string led_welcome(const char* freeLot);            ///< 0x40
    virtual std::string led_goodbye(const char* freeLot);            ///< 0x41
    virtual std::string led_mantanance();                            ///< 0x42
    virtual std::string led_showMessage(const char* message);        ///< 0x43
    /// Board network addresses (LED command 0x01): the same 12-byte layout and
    /// the same refusal of address texts that are not IPv4 as
    /// park_setIpAddress.
    virtual std::string led_setIpAddress(const char* devIp, short devPort, const char* hostIp,
                                         short hostPort);

    /// Always "": no operation records an error text.
    std::string getLastError();
    /// Always 1.
    int GetTickCount();
    /// Bytes as upper-case hex text, each followed by a blank when `useSpace`.
    std::string charToHexStr(const char* pdata, int length, bool useSpace);
    /// Station address of LED frames.  1 after construction.  Both wait for
    /// an exchange running on the object.
    void setAddrNo(unsigned char addrNo);
    unsigned char getAddrNo();

    /// m_mutex serialises the exchanges of this device and guards what they
    /// share: the frame builder, the station address, the try count and the
    /// use of the tunnel.  The guards below are checked by clang's
    /// thread-safety analysis and change nothing else.
    std::mutex m_mutex;
    int m_tryCount QZT_GUARDED_BY(m_mutex);          ///< tries per exchange (2 on CVokUdpObj)
    int m_timeout;                                   ///< default timeout; unused by the commands
    std::string m_lastError;                         ///< always empty
    int type;                                        ///< 2 for a device reached over UDP
    unsigned int identifier;                         ///< device IPv4 address, network byte order
    unsigned char m_addrNo QZT_GUARDED_BY(m_mutex);  ///< station address of LED frames
    CAppProtocol m_appProtocol QZT_GUARDED_BY(m_mutex);    ///< frame builder of this device
    IDataTunnel* m_dataTunnel QZT_PT_GUARDED_BY(m_mutex);  ///< the transport, owned by this object
    QZT_SDK_HANDLE hReadFingerDataThread;                  ///< 0; unused
};

#endif  // QZTSDK_IVOK_H
