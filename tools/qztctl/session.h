// The connection of one qztctl run to one device.  Failures are explained
// from the library's reason channel (qzt::lastOutcome()); with --trace the
// command frames are shown from the library's own log, kept in a private
// temporary folder.
#ifndef QZT_TOOLS_QZTCTL_SESSION_H
#define QZT_TOOLS_QZTCTL_SESSION_H

#include <qztsdk/IVok.h>
#include <qztsdk/outcome.h>

#include <string>

#include "args.h"
#include "output.h"

namespace qztctl {

struct Options {
    std::string ip;
    int port = 0;
    bool json = false;
    bool trace = false;
    int ledAddress = 1;
};

class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Options& options() const { return m_options; }
    std::string deviceName() const;

    // The controller, opened with QZT_Park_OpenDevice_TCP on first use.
    // Throws a Failure when it does not pass the probe.
    long controller();
    IVok& controllerObject();
    // A device object for the LED board at --led-address; LED boards are
    // not probed (they do not speak the controller's frames).
    IVok& ledBoard();

    // Call before each device operation.
    void begin();
    // The failure that explains the unsuccessful operation `what` that just
    // ran on this thread, from its outcome.  `result` is the operation's
    // result string where it has one.
    Failure failure(const std::string& what, const std::string& result = "") const;
    // Throws failure(what) unless `result` is "0".
    void expectOk(const std::string& result, const std::string& what) const;
    void expectOk(int rc, const std::string& what) const;

private:
    void enterPrivateFolder();
    // Throws the usage failure when no device address was given.
    void needDevice() const;
    std::string describedDevice() const;
    // With --trace: prints the frames the library has logged since the last
    // call (the command exchange; LED and deletion frames are not logged).
    void flushTrace() const;

    Options m_options;
    std::string m_folder;    // private working folder (configuration, trace log)
    std::string m_previous;  // the caller's working folder
    long m_handle = 0;
    IVok* m_led = nullptr;
    mutable size_t m_traced = 0;  // log lines already shown
};

// The failure that `outcome` of the operation `what` on `device` stands for.
// `led` selects the LED board's conventions (an answer EE is a refusal).
Failure failureFromOutcome(const qzt::Outcome& outcome, const std::string& what,
                           const std::string& device, bool led, const std::string& result);

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_SESSION_H
