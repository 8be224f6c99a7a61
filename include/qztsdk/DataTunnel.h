// The byte transport between a device object and its device.
#ifndef QZTSDK_DATATUNNEL_H
#define QZTSDK_DATATUNNEL_H

#include <qztsdk/export.h>

#include <mutex>

/// Abstract byte tunnel with a settable answer timeout.  It knows nothing of
/// frames: the exchanges of the device object check start and end bytes.
///
/// The virtual operations are part of the binary interface; their order must
/// not change.
///
/// Thread-safety: a tunnel is used by one device object under that object's
/// mutex; calls on one tunnel must not overlap.  Different tunnels are
/// independent.
class QZT_API IDataTunnel {
public:
    IDataTunnel();
    virtual ~IDataTunnel();

    /// Makes the transport ready; true on success.
    virtual bool open() = 0;
    /// Releases the transport's socket.
    virtual void close() = 0;
    /// Stores the start and end byte of the expected answer frame.
    virtual void setTx2(unsigned char stx, unsigned char etx) = 0;
    /// Stores the answer timeout in milliseconds (read by recv()).
    virtual void setTimeOut(int timeoutMis) = 0;
    /// Waits for an answer; returns the number of bytes placed in `pbuffer`
    /// (at most `bufferLength`), 0 when nothing came.
    virtual int recv(unsigned char* pbuffer, int bufferLength) = 0;
    /// Raw read; not used by the library.
    virtual int recvRaw(unsigned char* pbuffer, int bufferLength) = 0;
    /// Sends `length` bytes; 1 when all were sent, else 0.
    virtual int send(const unsigned char* pbuffer, int length) = 0;
    /// Discards input that is waiting; returns 1.
    virtual int resetRecvBuffer() = 0;

    int m_timeout;           ///< answer timeout in ms; set by setTimeOut()
    unsigned char m_etx2;    ///< end byte of the expected answer
    unsigned char m_stx2;    ///< start byte of the expected answer
    int m_tunnelId;          ///< free for the owner; unused by the library
    char m_tunnelName[64];   ///< printable name of the far end, "a.b.c.d:port"
    std::mutex m_mutex;      ///< unused: the device mutex serialises all use
    int m_lastErrorId;       ///< 0; unused
    int m_lastSuccessStamp;  ///< 0; unused
    void* userData;          ///< free for the owner; unused by the library
};

#endif  // QZTSDK_DATATUNNEL_H
