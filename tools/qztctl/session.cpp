/*
 * Opens one run's connection to one device and turns the bytes that came back into errors with an
 * exit code. Constructing a Session moves the process into a temporary folder. The first call to
 * controller() or ledBoard() then opens the device and puts a RecordingTunnel under it; one
 * session serves only one of the two kinds. A command calls begin(), runs its device operation and
 * passes the result to expectOk(), which explains a bad result from the latest recorded answer.
 * The destructor closes the device before it leaves and removes the folder.
 */
#include "session.h"

#include <qztsdk/UdpTunnel.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qztctl {

using qzttools::Bytes;

namespace {

void traceLine(const std::string& text) {
    std::fprintf(stderr, "[trace] %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

// Copies the inner tunnel's name into the wrapper's own base field, cut to fit and always
// terminated, so code that reads m_tunnelName sees the wrapped tunnel's name.
RecordingTunnel::RecordingTunnel(IDataTunnel* inner, bool trace) : m_inner(inner), m_trace(trace) {
    std::snprintf(m_tunnelName, sizeof m_tunnelName, "%s", inner->m_tunnelName);
}

RecordingTunnel::~RecordingTunnel() {
    delete m_inner;
}

// The base fields are set as well as the inner tunnel's, so both objects hold the same pair
// whichever one is read.
void RecordingTunnel::setTx2(unsigned char stx, unsigned char etx) {
    IDataTunnel::m_stx2 = stx;
    IDataTunnel::m_etx2 = etx;
    m_inner->setTx2(stx, etx);
}

// The extra copy in m_timeoutMs is what recv() prints in the trace when nothing arrives.
void RecordingTunnel::setTimeOut(int timeoutMis) {
    m_timeoutMs = timeoutMis;
    IDataTunnel::m_timeout = timeoutMis;
    m_inner->setTimeOut(timeoutMis);
}

// A count of zero or less is passed on but not recorded. That keeps received() free of empty
// entries, so failure() can take an empty list to mean that no answer came.
int RecordingTunnel::recv(unsigned char* pbuffer, int bufferLength) {
    int n = m_inner->recv(pbuffer, bufferLength);
    if (n > 0) {
        m_received.emplace_back(pbuffer, pbuffer + n);
        if (m_trace) {
            traceLine("<- " + qzttools::toHex(pbuffer, static_cast<size_t>(n), true));
        }
    } else if (m_trace) {
        traceLine("<- (nothing within " + std::to_string(m_timeoutMs) + " ms)");
    }
    return n;
}

// Neither recorded nor traced: bytes read this way do not reach failure().
int RecordingTunnel::recvRaw(unsigned char* pbuffer, int bufferLength) {
    return m_inner->recvRaw(pbuffer, bufferLength);
}

// Traced before sending, so the frame is shown even when the send itself fails.
int RecordingTunnel::send(const unsigned char* pbuffer, int length) {
    if (m_trace) {
        traceLine("-> " + qzttools::toHex(pbuffer, static_cast<size_t>(length), true));
    }
    return m_inner->send(pbuffer, length);
}

// The order of the checks decides the exit code. Framing comes first, then glued answers, then the
// kind in the second byte; bytes that are not framed by AC and CA, or are fewer than five, end at
// the "damaged" return.
Failure failureFromAnswer(const Bytes& a, const std::string& what, const std::string& device,
                          bool led) {
    const std::string shown = qzttools::toHex(a, true);
    if (led) {
        // LED answers are judged by their second byte alone: EE there is a refusal, anything else
        // counts as no valid answer.
        if (a.size() >= 2 && a[1] == 0xEE) {
            return Failure(kExitRefused, "the " + device + " refused " + what);
        }
        return Failure(kExitNoAnswer,
                       "no valid answer from the " + device + " to " + what + " (" + shown + ")");
    }
    if (a.size() >= 5 && a[0] == 0xAC && a.back() == 0xCA) {
        // Looks for an end byte followed directly by a start byte. In AC 02 00 00 CA AC 02 00 00
        // CA the pair is found at p = 4. The bound keeps the closing byte out of the comparison.
        for (size_t p = 1; p + 2 < a.size(); ++p) {
            if (a[p] == 0xCA && a[p + 1] == 0xAC) {
                return Failure(kExitNoAnswer, "no valid answer from the " + device + " to " + what +
                                                  ": two answers arrived glued together");
            }
        }
        if (a[1] == 0x01) {
            return Failure(kExitRefused, "refused by the " + device + ": " + what +
                                             " is not accepted (refusal answer)");
        }
        // AC 02 E1 00 CA has five bytes and a third byte other than 88, so it is a refusal with
        // status E1. Frames of 8 or 16 bytes, or with 88 in third place, are not read as a status
        // and fall through to the last return.
        if (a[1] == 0x02 && a.size() != 8 && a.size() != 16 && a[2] != 0x88) {
            return Failure(kExitRefused, "refused by the " + device + " (status " +
                                             qzttools::toHex(&a[2], 1) + "): " + what);
        }
        if (a[1] > 0x05) {
            return Failure(kExitNoAnswer, "no valid answer from the " + device + " to " + what +
                                              ": unlisted answer kind 0x" +
                                              qzttools::toHex(&a[1], 1));
        }
        // Reached by well-framed answers that no check above claims, such as kinds 03 to 05.
        // controller() relies on the separate exit code to tell them apart.
        return Failure(kExitFailure,
                       "unexpected answer from the " + device + " to " + what + ": " + shown);
    }
    return Failure(kExitNoAnswer, "no valid answer from the " + device + " to " + what +
                                      " (damaged: " + shown + ")");
}

Session::Session(const Options& options) : m_options(options) {
    enterPrivateFolder();
}

Session::~Session() {
    // At most one of the two branches runs, because each opener refuses to work once the other
    // kind is open.
    if (m_handle != 0) {
        QZT_Park_CloseDevice(m_handle);
    }
    if (m_led != nullptr) {
        if (m_led->m_dataTunnel != nullptr) {
            m_led->m_dataTunnel->close();
        }
        delete m_led;
    }
    if (!m_folder.empty()) {
        // The process leaves the folder before it is removed, so it does not stay in a deleted
        // directory. The removal takes an error_code because a destructor must not throw.
        if (chdir(m_previous.c_str()) != 0) {
            // The folder was ours; leave the process where it is.
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

std::string Session::deviceName() const {
    return m_options.ip + ":" + std::to_string(m_options.port);
}

// The library's only configuration and log live in the working folder.  qztctl
// runs in a private temporary folder with logging on, so that the frames of the
// probe can be shown and explained, and no sdkconfig of the caller's folder
// changes what qztctl does.
void Session::enterPrivateFolder() {
    std::error_code ec;
    m_previous = std::filesystem::current_path(ec).string();
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (base.empty()) {
        base = "/tmp";
    }
    std::string pattern = base + "/qztctl.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw Failure(kExitFailure, "cannot create a temporary folder in " + base);
    }
    m_folder = name.data();
    // The unnamed stream is destroyed at the end of the statement, so the setting is on disk
    // before the library can look for it.
    std::ofstream(m_folder + "/sdkconfig") << "log=1\n";
    if (chdir(m_folder.c_str()) != 0) {
        throw Failure(kExitFailure, "cannot enter the temporary folder " + m_folder);
    }
}

// Directory order is unspecified, hence the sort by path before reading. A missing log folder only
// sets ec and gives an empty list.
std::vector<std::string> Session::logLines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/qztsdklogs", ec)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

void Session::needDevice() const {
    if (m_options.ip.empty()) {
        throw badArgument(
            "--device IP:PORT (or the environment variable QZT_DEVICE) is needed for this "
            "command");
    }
}

// Opens once and returns the same handle afterwards. The library sends its probe before a
// recording tunnel exists, so the probe's frames are recovered from the log, both for the trace
// and to explain a failed open.
long Session::controller() {
    if (m_handle != 0) {
        return m_handle;
    }
    needDevice();
    if (m_led != nullptr) {
        throw badArgument("controller and LED commands cannot be mixed in one run");
    }
    m_handle = QZT_Park_OpenDevice_TCP(m_options.ip.c_str(), static_cast<short>(m_options.port));
    // The probe's frames, from the library's own log; logging stops here, the
    // recording tunnel takes over.
    Utility::isWriteLog = false;
    Bytes lastAnswer;
    for (const auto& line : logLines()) {
        // Both markers are seven characters long, hence the offset of 7 to the text after them.
        size_t send = line.find("[send]:");
        size_t recv = line.find("[recv]:");
        if (send != std::string::npos) {
            Bytes frame;
            qzttools::fromHex(line.substr(send + 7), frame);
            if (m_options.trace) {
                traceLine("-> " + qzttools::toHex(frame, true) + "  (probe)");
            }
        } else if (recv != std::string::npos) {
            std::string rest = line.substr(recv + 7);
            Bytes answer;
            // Only a line that parses as hex replaces lastAnswer, so a later silent attempt does
            // not wipe out an answer received earlier.
            if (rest.find("no valid data") == std::string::npos &&
                qzttools::fromHex(rest, answer)) {
                lastAnswer = answer;
                if (m_options.trace) {
                    traceLine("<- " + qzttools::toHex(answer, true) + "  (probe)");
                }
            } else if (m_options.trace) {
                traceLine("<- (nothing within 600 ms)  (probe)");
            }
        }
    }
    if (m_handle == 0) {
        const std::string device = "controller at " + deviceName();
        if (lastAnswer.empty()) {
            throw Failure(kExitNoAnswer,
                          "no answer from the " + device + " (the probe at open went unanswered)");
        }
        Failure f = failureFromAnswer(lastAnswer, "the probe at open", device, false);
        // A well-framed answer of an unexpected kind still means that the open did not succeed, so
        // the general failure code becomes "refused" here. The other codes are kept.
        throw Failure(f.code == kExitFailure ? kExitRefused : f.code,
                      std::string("cannot open the controller: ") + f.what());
    }
    // The device's existing tunnel is wrapped, not replaced, and recording starts here: the probe
    // is not in received().
    IVok* device = GetParkVok(m_handle);
    m_tunnel = new RecordingTunnel(device->m_dataTunnel, m_options.trace);
    device->setDataTunnel(m_tunnel);
    return m_handle;
}

IVok& Session::controllerObject() {
    return *GetParkVok(controller());
}

IVok& Session::ledBoard() {
    if (m_led != nullptr) {
        return *m_led;
    }
    if (m_handle != 0) {
        throw badArgument("controller and LED commands cannot be mixed in one run");
    }
    needDevice();
    // Until the RecordingTunnel takes it over, this function owns the tunnel and must delete it
    // when the open fails.
    auto* udp = new UdpTunnel(m_options.ip, static_cast<short>(m_options.port));
    if (!udp->open()) {
        delete udp;
        throw Failure(kExitFailure, "cannot create a UDP socket");
    }
    std::vector<char> ip(m_options.ip.begin(), m_options.ip.end());
    ip.push_back('\0');
    m_led = new CVokUdpObj(ip.data(), static_cast<short>(m_options.port));
    m_tunnel = new RecordingTunnel(udp, m_options.trace);
    m_led->setDataTunnel(m_tunnel);
    m_led->setAddrNo(static_cast<unsigned char>(m_options.ledAddress));
    return *m_led;
}

// Drops the answers of earlier operations, so that failure() judges this one alone. Before the
// device is open there is nothing to drop.
void Session::begin() {
    if (m_tunnel != nullptr) {
        m_tunnel->clear();
    }
}

// When an operation received several answers, the last one decides.
Failure Session::failure(const std::string& what) const {
    bool led = m_led != nullptr;
    std::string device = (led ? "LED board at " : "controller at ") + deviceName();
    if (led) {
        device += " (station " + std::to_string(m_options.ledAddress) + ")";
    }
    if (m_tunnel == nullptr || m_tunnel->received().empty()) {
        return Failure(kExitNoAnswer, "no answer from the " + device + " to " + what);
    }
    return failureFromAnswer(m_tunnel->received().back(), what, device, led);
}

void Session::expectOk(const std::string& result, const std::string& what) const {
    if (result != "0") {
        throw failure(what);
    }
}

void Session::expectOk(int rc, const std::string& what) const {
    if (rc != 0) {
        throw failure(what);
    }
}

}  // namespace qztctl
