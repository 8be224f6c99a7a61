#include "session.h"

#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qztctl {

using qzttools::Bytes;

namespace {

void traceLine(const std::string& text) {
    std::fprintf(stderr, "[trace] %s\n", text.c_str());
    std::fflush(stderr);
}

// An LED board's refusal, by the board's convention: byte 1 = EE.
const char kLedRefusal[] = "EE";

std::string statusHex(int status) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", status & 0xFF);
    return text;
}

}  // namespace

Failure failureFromOutcome(const qzt::Outcome& o, const std::string& what,
                           const std::string& device, bool led, const std::string& result) {
    using qzt::OutcomeKind;
    switch (o.kind) {
        case OutcomeKind::MappedStatus:
            return Failure(kExitRefused, "refused by the " + device + " (status " +
                                             statusHex(o.status) + "): " + what);
        case OutcomeKind::Refused:
            if (o.status >= 0) {
                return Failure(kExitRefused, "refused by the " + device + " (status " +
                                                 statusHex(o.status) + "): " + what);
            }
            return Failure(kExitRefused, "refused by the " + device + ": " + what +
                                             " is not accepted (refusal answer)");
        case OutcomeKind::NoAnswer:
        case OutcomeKind::SendFailed:
            return Failure(kExitNoAnswer,
                           "no answer from the " + device + " to " + what + " (" + o.message + ")");
        case OutcomeKind::BadAnswer:
            return Failure(kExitNoAnswer,
                           "no valid answer from the " + device + " to " + what + ": " + o.message);
        case OutcomeKind::ArgumentRefused:
            return Failure(kExitBadArgument, what + ": " + o.message);
        case OutcomeKind::HandleNotOpen:
            return Failure(kExitFailure, what + ": " + o.message);
        case OutcomeKind::Success:
        case OutcomeKind::Data:
            break;
    }
    if (led && result == kLedRefusal) {
        return Failure(kExitRefused, "the " + device + " refused " + what);
    }
    return Failure(kExitFailure, "unexpected answer from the " + device + " to " + what +
                                     (result.empty() ? "" : ": \"" + result + "\""));
}

Session::Session(const Options& options) : m_options(options) {
    enterPrivateFolder();
}

Session::~Session() {
    flushTrace();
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
// runs in a private temporary folder, so that no sdkconfig of the caller's
// folder changes what qztctl does; with --trace logging is on there and the
// logged frames are shown.
void Session::enterPrivateFolder() {
    std::error_code ec;
    m_previous = std::filesystem::current_path(ec).string();
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (base.empty()) {
        base = "/tmp";
    }
    std::string pattern = base + "/qztctl.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw Failure(kExitFailure, "cannot create a temporary folder in " + base);
    }
    m_folder = name.data();
    std::ofstream(m_folder + "/sdkconfig") << (m_options.trace ? "log=1\n" : "log=0\n");
    if (chdir(m_folder.c_str()) != 0) {
        throw Failure(kExitFailure, "cannot enter the temporary folder " + m_folder);
    }
}

void Session::flushTrace() const {
    if (!m_options.trace || m_folder.empty()) {
        return;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/qztsdklogs", ec)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    size_t index = 0;
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line); ++index) {
            if (index < m_traced) {
                continue;
            }
            const size_t send = line.find("[send]:");
            const size_t recv = line.find("[recv]:");
            Bytes bytes;
            if (send != std::string::npos && qzttools::fromHex(line.substr(send + 7), bytes)) {
                traceLine("-> " + qzttools::toHex(bytes, true));
            } else if (recv != std::string::npos) {
                const std::string rest = line.substr(recv + 7);
                if (rest.find("no valid data") == std::string::npos &&
                    qzttools::fromHex(rest, bytes)) {
                    traceLine("<- " + qzttools::toHex(bytes, true));
                } else {
                    traceLine("<- (nothing valid)");
                }
            }
        }
    }
    m_traced = index;
}

std::string Session::describedDevice() const {
    bool led = m_led != nullptr;
    std::string device = (led ? "LED board at " : "controller at ") + deviceName();
    if (led) {
        device += " (station " + std::to_string(m_options.ledAddress) + ")";
    }
    return device;
}

void Session::needDevice() const {
    if (m_options.ip.empty()) {
        throw badArgument(
            "--device IP:PORT (or the environment variable QZT_DEVICE) is needed for this "
            "command");
    }
}

long Session::controller() {
    if (m_handle != 0) {
        return m_handle;
    }
    needDevice();
    if (m_led != nullptr) {
        throw badArgument("controller and LED commands cannot be mixed in one run");
    }
    m_handle = QZT_Park_OpenDevice_TCP(m_options.ip.c_str(), static_cast<short>(m_options.port));
    const qzt::Outcome probe = qzt::lastOutcome();
    flushTrace();
    if (m_handle == 0) {
        const std::string device = "controller at " + deviceName();
        if (probe.kind == qzt::OutcomeKind::NoAnswer) {
            throw Failure(kExitNoAnswer,
                          "no answer from the " + device + " (the probe at open went unanswered)");
        }
        Failure f = failureFromOutcome(probe, "the probe at open", device, false, "");
        throw Failure(f.code == kExitFailure ? kExitRefused : f.code,
                      std::string("cannot open the controller: ") + f.what());
    }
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
    auto* udp = new UdpTunnel(m_options.ip, static_cast<short>(m_options.port));
    if (!udp->open()) {
        delete udp;
        throw Failure(kExitFailure, "cannot create a UDP socket");
    }
    std::vector<char> ip(m_options.ip.begin(), m_options.ip.end());
    ip.push_back('\0');
    m_led = new CVokUdpObj(ip.data(), static_cast<short>(m_options.port));
    m_led->setDataTunnel(udp);
    m_led->setAddrNo(static_cast<unsigned char>(m_options.ledAddress));
    return *m_led;
}

void Session::begin() {
    flushTrace();
}

Failure Session::failure(const std::string& what, const std::string& result) const {
    flushTrace();
    return failureFromOutcome(qzt::lastOutcome(), what, describedDevice(), m_led != nullptr,
                              result);
}

void Session::expectOk(const std::string& result, const std::string& what) const {
    if (result != "0") {
        throw failure(what, result);
    }
}

void Session::expectOk(int rc, const std::string& what) const {
    if (rc != 0) {
        throw failure(what);
    }
}

}  // namespace qztctl
