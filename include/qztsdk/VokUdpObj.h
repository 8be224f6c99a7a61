// A device reached over UDP.
#ifndef QZTSDK_VOKUDPOBJ_H
#define QZTSDK_VOKUDPOBJ_H

#include <qztsdk/IVok.h>
#include <qztsdk/export.h>

#include <string>

/// The UDP device class.  It supplies the command exchange on which every
/// controller command rests, and the short record-deletion exchange.
///
/// Construction stores the address, sets two tries, product type 0x51 and
/// version 0x10, and logs "connect device <ip>: CVokUdpObj-><id>".  It does not
/// create a tunnel: the caller creates and opens one and hands it over with
/// setDataTunnel().  The destructor deletes the tunnel (without closing it;
/// close it first).
class QZT_API CVokUdpObj : public IVok {
public:
    /// `ipAddr` is copied into m_ipAddr; a text of more than 19 characters is
    /// cut to 19.
    CVokUdpObj(char* ipAddr, short port);
    ~CVokUdpObj() override;

    /// Runs one command: builds the command frame, discards every datagram
    /// already waiting, then makes up to m_tryCount tries of send and wait.
    /// Each try logs its send line and its receive line under one session
    /// number.  An answer is taken when it starts with 0xAC, ends with 0xCA and
    /// holds no glued second frame; its kind gives the result (see IVok).  A
    /// kind-1 answer ends with "9" at once; an unlisted kind, a record answer
    /// (kind 5) to any command but the record read (7), or a damaged answer is
    /// retried.  A payload that cannot be stored (odd length, more than 1023
    /// bytes) gives "9" and nothing is sent.
    ///
    /// Late answers: after an exchange that sent more frames than it got
    /// answers back (a silent try), the next exchange on this object (of any
    /// kind) first waits until twice a try's wait has passed since the last
    /// send, discarding what arrives, so that a late answer never becomes
    /// another command's answer.
    ///
    /// The outcome (qzt::lastOutcome()) tells why a command gave "9".
    std::string executeCommand(unsigned char command, std::string dataStr, int timeout) override;
    std::string readResult(int timeout) override;
    std::string park_deleteRecord() override;

    char m_ipAddr[20];  ///< the device's IP text
    short m_port;       ///< the device's UDP port
};

#endif  // QZTSDK_VOKUDPOBJ_H
