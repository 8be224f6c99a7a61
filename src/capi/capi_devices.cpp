// The C interface: opening and closing devices and one function per device
// operation.  Every function checks its arguments, resolves the handle
// through the registry (as the plain calls do), runs the operation and turns
// its outcome into a qzt_status.
#include <qztsdk/IVok.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <qztsdk/outcome.h>
#include <qztsdk/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capi_internal.h"
#include "outcome_record.h"
#include "registry.h"

using namespace qzt::internal::capi;
using qzt::Outcome;
using qzt::OutcomeKind;

namespace {

// Payload limits: a command frame holds 1012 payload bytes, an LED frame
// 1019.
constexpr size_t kMaxPayload = 1012;
// confirmHex() also uses this value to recognise an LED call and choose how its answer is judged,
// so it must stay different from kMaxPayload.
constexpr size_t kMaxLedPayload = 1019;
// qzt_open_led() tests this before it makes a socket, and openFailure() uses it afterwards to
// explain why an open gave no handle.
constexpr int kMaxInstancesPerAddress = 10;

// Marks the thread's outcome before an operation, so that an operation that
// leaves no outcome of its own is told from one that does.
const char* const kNoOutcomeYet = "\x01(no outcome recorded)";

// This must run before the operation, or failureStatus() could read the outcome of an earlier call
// on the same thread and report its reason for this one. The mark is recognised by its message
// text, not by its kind.
void markOutcome() {
    Outcome o;
    o.message = kNoOutcomeYet;
    qzt::internal::recordOutcome(o);
}

// What a successful operation must have returned.
enum class Expect {
    Confirmation,  // "0"
    Data,          // a text of at least minLength characters
    Deletion,      // "0"; no answer means the outcome is unknown
    LedConfirmation,
};

// minLength counts characters of the result text, not bytes, and matters for Expect::Data alone.
// Its default lets the confirming operations be written with just their expectation.
struct Operation {
    Expect expect;
    // With 1, a bare "0" passes as data; from 2 upwards it is refused.
    size_t minLength = 1;
};

// The status of an operation that did not succeed, from the reason channel
// when the operation recorded one, else from the result string alone.
int failureStatus(const std::string& result, Expect expect) {
    const Outcome& why = qzt::internal::currentOutcome();
    // The comparison is by text, so an outcome stored by the operation, whatever its kind, counts
    // as recorded once its message differs from the mark.
    const bool recorded = why.message != kNoOutcomeYet;
    const bool deletion = expect == Expect::Deletion;
    if (recorded) {
        // A recorded reason outranks the result string, since it can tell a failed send from a
        // silent device where the string may not. Kinds that return here never reach the tests on
        // the result below.
        switch (why.kind) {
            case OutcomeKind::Success:
            case OutcomeKind::Data:
                // The exchange itself went well but succeeded() rejected the text, for instance
                // data shorter than minLength, so the tests after this block pick the status.
                break;  // judged by the result below
            case OutcomeKind::MappedStatus:
            case OutcomeKind::Refused:
                return fail(QZT_E_REFUSED, why.message, why.status);
            case OutcomeKind::NoAnswer:
                // For a deletion, silence does not prove that nothing happened: the device may
                // have carried out the command and its answer been lost. The separate status keeps
                // the caller from taking the record as still present.
                return deletion ? fail(QZT_E_OUTCOME_UNKNOWN,
                                       why.message + "; the record may have been deleted")
                                : fail(QZT_E_NO_ANSWER, why.message);
            case OutcomeKind::SendFailed:
                return fail(QZT_E_SEND, why.message);
            case OutcomeKind::BadAnswer:
                return fail(QZT_E_BAD_ANSWER, why.message);
            case OutcomeKind::ArgumentRefused:
                return fail(QZT_E_ARGUMENT, why.message);
            case OutcomeKind::HandleNotOpen:
                return fail(QZT_E_NOT_OPEN, why.message);
        }
    } else if (result == "9") {
        // Without a recorded reason, "9" stands for no valid answer and gets the same deletion
        // rule as a recorded NoAnswer.
        return deletion ? fail(QZT_E_OUTCOME_UNKNOWN,
                               "no confirmation of the deletion; the record may have been deleted")
                        : fail(QZT_E_NO_ANSWER, "no valid answer from the device");
    } else if (result.size() == 1 && result != "0" && expect != Expect::LedConfirmation) {
        // Other single characters are mapped device statuses, so "3" becomes a refusal that quotes
        // 3. LED calls are left out here; their refusals are recognised by two characters below.
        return fail(QZT_E_REFUSED, "refused by the device: status result " + result);
    }
    // The two characters are one byte in hex and go on as a number: "15" gives status 21. This
    // applies whether no outcome was recorded or a Success or Data outcome was.
    if (expect == Expect::LedConfirmation && result.size() == 2) {
        // A board that does not acknowledge answers one byte of its own.
        int status = static_cast<int>(strtol(result.c_str(), nullptr, 16));
        return fail(QZT_E_REFUSED, "not acknowledged by the board: answer " + result, status);
    }
    // A "0" arrives here when data was wanted and only a confirmation came, for example with a
    // minLength of 2.
    if (result.empty() || result == "0") {
        return fail(QZT_E_BAD_ANSWER, "the answer carries no data");
    }
    // The quoted answer is cut to 64 characters to keep the message short when a long frame came
    // back.
    return fail(QZT_E_BAD_ANSWER, "unexpected answer: " + result.substr(0, 64));
}

// This looks at the result text alone and not at the recorded outcome, which is consulted only
// once this has returned false.
bool succeeded(const std::string& result, const Operation& op) {
    switch (op.expect) {
        case Expect::Confirmation:
        case Expect::Deletion:
        case Expect::LedConfirmation:
            return result == "0";
        case Expect::Data:
            // One character is a status result ("9", a mapped status), or
            // "0" where a bare confirmation is a fine answer.
            if (result.size() == 1) {
                // With minLength 1, "0" succeeds and "9" fails; with minLength 2 both fail.
                // Without this branch, a "9" would satisfy a minimum length of 1 and be handed to
                // the caller as data.
                return result == "0" && op.minLength <= 1;
            }
            // The length is a lower bound only. An empty string fails here, as every minimum used
            // in this file is at least 1.
            return result.size() >= op.minLength;
    }
    return false;
}

// Runs `call` on the device of `handle`; `result` receives its result string.
int onDevice(QZT_SDK_HANDLE handle, const std::function<std::string(IVok&)>& call,
             std::string& result) {
    // The mark is set on the calling thread just before the call, so whatever outcome
    // failureStatus() finds later belongs to this operation or is the mark itself.
    markOutcome();
    // The device is reached only inside this callback, so the operation has to run there and pass
    // its text out through result. When the handle is not open, result keeps its old content.
    bool open = qzt::internal::useOpenDevice(handle, [&](IVok& d) { result = call(d); });
    if (!open) {
        return fail(QZT_E_NOT_OPEN, "handle not open: " + std::to_string(handle));
    }
    // QZT_OK means only that the operation ran. Whether the device accepted it is still to be
    // judged from result and the outcome.
    return QZT_OK;
}

// One operation whose result is only judged.
int run(QZT_SDK_HANDLE handle, Operation op, const std::function<std::string(IVok&)>& call) {
    return guarded([&] {
        std::string result;
        int status = onDevice(handle, call, result);
        if (status != QZT_OK) {
            return status;
        }
        // failureStatus() reads the thread's current outcome, so no other device operation may be
        // placed between onDevice() and this line.
        return succeeded(result, op) ? succeed() : failureStatus(result, op.expect);
    });
}

// One operation whose result text goes to the caller's buffer.
int runInto(QZT_SDK_HANDLE handle, char* out, size_t size, size_t minLength,
            const std::function<std::string(IVok&)>& call) {
    return guarded([&] {
        // The buffer is checked before the device is contacted, so an unusable buffer costs no
        // exchange and cannot lose an answer already fetched.
        int status = checkOutput(out, size);
        if (status != QZT_OK) {
            return status;
        }
        // Emptying the text first means that a failure of the exchange or of the answer leaves an
        // empty string, not the remains of an earlier call.
        out[0] = '\0';
        std::string result;
        status = onDevice(handle, call, result);
        if (status != QZT_OK) {
            return status;
        }
        Operation op{Expect::Data, minLength};
        if (!succeeded(result, op)) {
            return failureStatus(result, op.expect);
        }
        return copyOut(result, out, size);
    });
}

// The hex argument checks in one expression: the first failure wins.
int firstFailure(std::initializer_list<int> checks) {
    // The checks are arguments, so all of them have been evaluated, in the order written, before
    // this loop starts. A check in the list therefore cannot rely on an earlier one having passed.
    for (int status : checks) {
        if (status != QZT_OK) {
            return status;
        }
    }
    return QZT_OK;
}

int checkAddress(const char* ip, const char* what) {
    return isIpv4Text(ip) ? QZT_OK
                          : fail(QZT_E_ARGUMENT, std::string(what) + " is not an IPv4 address");
}

// Called after an open that returned no handle, this works out the reason. The device count comes
// first; after it, the outcome recorded on this thread decides.
int openFailure(const char* ip, int port) {
    int count = 0;
    GetParkVok(const_cast<char*>(ip), count);
    if (count >= kMaxInstancesPerAddress) {
        return fail(QZT_E_TOO_MANY, "10 devices are already open for " + std::string(ip));
    }
    const Outcome& why = qzt::internal::currentOutcome();
    const std::string where = std::string(ip) + ":" + std::to_string(port);
    if (why.message != kNoOutcomeYet) {
        switch (why.kind) {
            case OutcomeKind::MappedStatus:
            case OutcomeKind::Refused:
                return fail(QZT_E_REFUSED,
                            "the device at " + where + " refused the probe: " + why.message,
                            why.status);
            case OutcomeKind::SendFailed:
                return fail(QZT_E_SEND, why.message);
            case OutcomeKind::BadAnswer:
                return fail(QZT_E_BAD_ANSWER, why.message);
            case OutcomeKind::ArgumentRefused:
                return fail(QZT_E_ARGUMENT, why.message);
            // NoAnswer also lands here, along with the absence of a record, and gets the message
            // below, which names the address and port that were probed.
            default:
                break;
        }
    }
    return fail(QZT_E_NO_ANSWER, "no controller passed the probe at " + where);
}

// Port 0 is refused because a device is to be contacted there; checkAddresses() allows it for
// ports that are only written to a device.
int checkOpenArguments(const char* ip, int port, QZT_SDK_HANDLE* out) {
    return firstFailure({checkNotNull(out, "the handle pointer"), checkAddress(ip, "the address"),
                         checkRange(port, 1, 65535, "the port")});
}

// Null becomes an empty string, so that lengths can be added up without a separate test.
std::string text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing.
// ---------------------------------------------------------------------------

int qzt_open(const char* ip, int port, QZT_SDK_HANDLE* out) {
    return guarded([&] {
        // The handle is cleared before any check, so every failing path leaves the caller with an
        // invalid handle. The null test is needed here because checkOpenArguments() has not run
        // yet.
        if (out != nullptr) {
            *out = INVALID_QZTSDK_HANDLE;
        }
        int status = checkOpenArguments(ip, port, out);
        if (status != QZT_OK) {
            return status;
        }
        // The mark goes in after the argument checks and directly before the open, since
        // openFailure() will read what the open recorded.
        markOutcome();
        // The port travels as a signed 16-bit value with the same bits: 40000 is passed as -25536.
        // The range check above ensures that no higher bits are cut off.
        QZT_SDK_HANDLE handle = QZT_Park_OpenDevice_TCP(ip, static_cast<short>(port));
        if (handle == INVALID_QZTSDK_HANDLE) {
            return openFailure(ip, port);
        }
        *out = handle;
        return succeed();
    });
}

// The steps are the device count, a socket, the board object, a probe of the station and finally
// registration. The handle is written only after the last one, so other threads cannot reach a
// board through it while it is being probed.
int qzt_open_led(const char* ip, int port, int station, QZT_SDK_HANDLE* out) {
    return guarded([&] {
        if (out != nullptr) {
            *out = INVALID_QZTSDK_HANDLE;
        }
        int status = firstFailure(
            {checkOpenArguments(ip, port, out), checkRange(station, 0, 255, "the station")});
        if (status != QZT_OK) {
            return status;
        }
        // Counting first avoids creating a socket and waiting for a board that could not be
        // registered anyway.
        int count = 0;
        GetParkVok(const_cast<char*>(ip), count);
        if (count >= kMaxInstancesPerAddress) {
            return fail(QZT_E_TOO_MANY, "10 devices are already open for " + std::string(ip));
        }
        // The unique_ptr owns the tunnel until the board takes it over, so the early returns and
        // exceptions before that point free it.
        std::unique_ptr<UdpTunnel> tunnel(new UdpTunnel(ip, static_cast<short>(port)));
        if (!tunnel->open()) {
            return fail(QZT_E_SEND, "cannot set up a socket for " + std::string(ip));
        }
        CVokUdpObj* board = nullptr;
        // If the board cannot be constructed, nobody else would close the opened tunnel. The
        // handler closes it, the rethrow passes the error out to guarded(), and the unique_ptr
        // frees the object on the way.
        try {
            board = new CVokUdpObj(const_cast<char*>(ip), static_cast<short>(port));
        } catch (...) {
            tunnel->close();
            throw;
        }
        board->setDataTunnel(tunnel.release());  // the board owns it from here
        board->setAddrNo(static_cast<unsigned char>(station));
        markOutcome();
        if (board->led_openDevice() != 1) {
            {
                // The tunnel is closed under the board's own mutex. The inner block matters: it
                // releases the lock before the delete below, which destroys the mutex together
                // with the board.
                std::lock_guard<std::mutex> lock(board->m_mutex);
                board->m_dataTunnel->close();
            }
            delete board;
            // The outcome belongs to the thread and not to the board, so it can still be read
            // after the delete. Only a failed send is told apart; any other reason counts as no
            // answer from that station.
            const Outcome& why = qzt::internal::currentOutcome();
            if (why.message != kNoOutcomeYet && why.kind == OutcomeKind::SendFailed) {
                return fail(QZT_E_SEND, why.message);
            }
            return fail(QZT_E_NO_ANSWER, "no LED board answered at " + std::string(ip) + ":" +
                                             std::to_string(port) + " station " +
                                             std::to_string(station));
        }
        // The count above is only an early test. Another thread may open devices for the same
        // address during the probe, so registration can still refuse, and that gives the same
        // status as the early test.
        QZT_SDK_HANDLE handle = qzt::internal::registerDevice(board);
        if (handle == INVALID_QZTSDK_HANDLE) {
            return fail(QZT_E_TOO_MANY, "10 devices are already open for " + std::string(ip));
        }
        *out = handle;
        return succeed();
    });
}

// A return of 1 from the plain call means the handle was open and is now closed; anything else is
// reported as a handle that is not open, so closing twice gives QZT_E_NOT_OPEN the second time.
int qzt_close(QZT_SDK_HANDLE handle) {
    return guarded([&] {
        return QZT_Park_CloseDevice(handle) == 1
                   ? succeed()
                   : fail(QZT_E_NOT_OPEN, "handle not open: " + std::to_string(handle));
    });
}

// The integer is checked before it becomes a WaitMode, so no value outside the two modes reaches
// the tunnel. LED boards opened by qzt_open_led() use a UdpTunnel and can be switched as well.
int qzt_set_wait(QZT_SDK_HANDLE handle, int mode) {
    return guarded([&] {
        if (mode != QZT_WAIT_POLLING && mode != QZT_WAIT_EVENT)
            return fail(QZT_E_ARGUMENT, "wait mode " + std::to_string(mode) +
                                            " is neither QZT_WAIT_POLLING nor QZT_WAIT_EVENT");
        const qzt::WaitMode wanted =
            mode == QZT_WAIT_EVENT ? qzt::WaitMode::Event : qzt::WaitMode::Polling;
        // A false result also covers a device whose tunnel is not a UdpTunnel; both cases return
        // QZT_E_NOT_OPEN.
        return qzt::setWaitMode(handle, wanted)
                   ? succeed()
                   : fail(QZT_E_NOT_OPEN, "handle not open: " + std::to_string(handle));
    });
}

// ---------------------------------------------------------------------------
// Parking controller commands.
// ---------------------------------------------------------------------------

namespace {

const Operation kConfirm{Expect::Confirmation};
// Only this expectation makes failureStatus() read a two-character answer as a board's refusal.
// With kConfirm the same text would be an unexpected answer.
const Operation kLedConfirm{Expect::LedConfirmation};

// An operation that takes one hex text and confirms.
int confirmHex(QZT_SDK_HANDLE handle, const char* hex, const char* what,
               std::string (IVok::*operation)(const char*), size_t maxBytes = kMaxPayload) {
    int status = checkHex(hex, what, maxBytes);
    if (status != QZT_OK) {
        return status;
    }
    // The byte limit doubles as the mark of an LED call: 1019 selects the LED expectation, any
    // other limit the controller's.
    return run(handle, maxBytes == kMaxLedPayload ? kLedConfirm : kConfirm,
               [&](IVok& d) { return (d.*operation)(hex); });
}

// An operation without arguments whose data goes to the caller's buffer.
int readInto(QZT_SDK_HANDLE handle, char* out, size_t size, std::string (IVok::*operation)(),
             size_t minLength = 2) {
    // The default minimum of 2 is one byte in hex, so a bare "0" is not passed off as data but
    // ends as QZT_E_BAD_ANSWER.
    return runInto(handle, out, size, minLength, [&](IVok& d) { return (d.*operation)(); });
}

int ledCommand(QZT_SDK_HANDLE handle, std::string (IVok::*operation)()) {
    return run(handle, kLedConfirm, [&](IVok& d) { return (d.*operation)(); });
}

// confirmHex() checks the text before run() sets up its own guard. The guard here covers that part
// as well, including the strings built for its messages.
int ledHex(QZT_SDK_HANDLE handle, const char* hex, const char* what,
           std::string (IVok::*operation)(const char*)) {
    return guarded([&] { return confirmHex(handle, hex, what, operation, kMaxLedPayload); });
}

int hexCall(QZT_SDK_HANDLE handle, const char* hex, const char* what,
            std::string (IVok::*operation)(const char*)) {
    return guarded([&] { return confirmHex(handle, hex, what, operation); });
}

// Two ports and two addresses as the address commands take them.
int checkAddresses(const char* deviceIp, int devicePort, const char* hostIp, int hostPort) {
    // Both ports may be 0 here, unlike the port of an open.
    return firstFailure({checkAddress(deviceIp, "the device address"),
                         checkRange(devicePort, 0, 65535, "the device port"),
                         checkAddress(hostIp, "the host address"),
                         checkRange(hostPort, 0, 65535, "the host port")});
}

}  // namespace

int qzt_equipment_output(QZT_SDK_HANDLE handle, int work_model, int sound) {
    return guarded([&] {
        // The ranges are checked as int before the casts; otherwise 256 would be cut to 0 and sent
        // as a different command.
        int status = firstFailure({checkRange(work_model, 0, 255, "the work mode"),
                                   checkRange(sound, 0, 255, "the sound")});
        if (status != QZT_OK) {
            return status;
        }
        return run(handle, kConfirm, [&](IVok& d) {
            return d.park_equipmentOutput(static_cast<unsigned char>(work_model),
                                          static_cast<unsigned char>(sound));
        });
    });
}

// A barrier action is an equipment output with the action as work mode and sound 0. The range test
// needs the QZT_BARRIER constants to run without gaps from OPEN to RELEASE.
int qzt_barrier(QZT_SDK_HANDLE handle, int action) {
    return guarded([&] {
        int status = checkRange(action, QZT_BARRIER_OPEN, QZT_BARRIER_RELEASE, "the action");
        return status != QZT_OK ? status : qzt_equipment_output(handle, action, 0);
    });
}

int qzt_read_time(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readTime);
}

int qzt_set_time(QZT_SDK_HANDLE handle, const char* time_hex) {
    return hexCall(handle, time_hex, "the time", &IVok::park_loadTime);
}

// The mode is passed on as given. If the operation records it as a refused argument,
// failureStatus() turns that into QZT_E_ARGUMENT.
int qzt_set_work_mode(QZT_SDK_HANDLE handle, int mode) {
    return run(handle, kConfirm, [&](IVok& d) { return d.park_setWorkModel(mode); });
}

int qzt_init_device(QZT_SDK_HANDLE handle, int op_type) {
    return run(handle, kConfirm, [&](IVok& d) { return d.park_init(op_type); });
}

// runInto() does not fit here, because "0" is neither data nor a failure for this call but an
// empty queue. The call therefore repeats its steps with that case put before the judgement.
int qzt_read_record(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return guarded([&] {
        int status = checkOutput(out, size);
        if (status != QZT_OK) {
            return status;
        }
        std::string result;
        status = onDevice(
            handle, [](IVok& d) { return d.park_readRecord(); }, result);
        if (status != QZT_OK) {
            return status;
        }
        // A confirmation without a record: the queue is empty.
        if (result == "0") {
            out[0] = '\0';
            return succeed();
        }
        // A record needs at least 8 characters, that is 4 bytes. A shorter text such as "1234" is
        // reported as an unexpected answer unless a more precise reason was recorded.
        const Operation op{Expect::Data, 8};
        return succeeded(result, op) ? copyOut(result, out, size)
                                     : failureStatus(result, op.expect);
    });
}

// The Deletion expectation accepts the same "0" as a confirmation; it changes only what silence
// means, turning QZT_E_NO_ANSWER into QZT_E_OUTCOME_UNKNOWN.
int qzt_delete_record(QZT_SDK_HANDLE handle) {
    return run(handle, Operation{Expect::Deletion}, [](IVok& d) { return d.park_deleteRecord(); });
}

int qzt_record_count(QZT_SDK_HANDLE handle, unsigned long* count) {
    return guarded([&] {
        int status = checkNotNull(count, "the count pointer");
        if (status != QZT_OK) {
            return status;
        }
        char text[QZT_RESULT_MAX];
        // "0" (a bare confirmation) counts as no records, as for the plain
        // call.
        status =
            runInto(handle, text, sizeof text, 1, [](IVok& d) { return d.park_getRecordCount(); });
        if (status != QZT_OK) {
            return status;
        }
        char* end = nullptr;
        // The answer is hex, so "001A" gives 26. The whole text must be used up: "12G" stops at
        // the G and is refused, and count is written only after this test.
        unsigned long value = strtoul(text, &end, 16);
        if (end == text || *end != '\0') {
            return fail(QZT_E_BAD_ANSWER, std::string("not a record count: ") + text);
        }
        *count = value;
        return succeed();
    });
}

int qzt_voice(QZT_SDK_HANDLE handle, int command, const char* data_hex) {
    return guarded([&] {
        // The data may take 1009 bytes, three fewer than the 1012 of a plain hex command.
        int status = firstFailure({checkRange(command, 0, 255, "the voice command"),
                                   checkHex(data_hex, "the voice data", kMaxPayload - 3)});
        if (status != QZT_OK) {
            return status;
        }
        return run(handle, kConfirm, [&](IVok& d) {
            return d.park_playVoice(static_cast<unsigned char>(command), data_hex);
        });
    });
}

int qzt_write_led_title(QZT_SDK_HANDLE handle, const char* title_hex) {
    return guarded([&] {
        int status = checkHex(title_hex, "the title", kMaxPayload - 3);
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeLedTitle(title_hex);
        });
    });
}

int qzt_add_token(QZT_SDK_HANDLE handle, const char* token_hex) {
    return hexCall(handle, token_hex, "the token", &IVok::park_preToken);
}

int qzt_remove_token(QZT_SDK_HANDLE handle, const char* token_hex) {
    return hexCall(handle, token_hex, "the token", &IVok::park_removeToken);
}

int qzt_write_information(QZT_SDK_HANDLE handle, const char* data_hex) {
    return hexCall(handle, data_hex, "the information", &IVok::park_writeInformation);
}

int qzt_delete_information(QZT_SDK_HANDLE handle, const char* data_hex) {
    return hexCall(handle, data_hex, "the information", &IVok::park_deleteInformation);
}

// data_hex goes to the device with the request and the answer comes back in out. The two have
// separate rules: up to 1012 bytes in, at least 2 characters out.
int qzt_read_information(QZT_SDK_HANDLE handle, const char* data_hex, char* out, size_t size) {
    return guarded([&] {
        int status = checkHex(data_hex, "the information", kMaxPayload);
        return status != QZT_OK ? status : runInto(handle, out, size, 2, [&](IVok& d) {
            return d.park_readInformation(data_hex);
        });
    });
}

int qzt_write_charge_template(QZT_SDK_HANDLE handle, const char* model_hex,
                              const char* template_hex) {
    return guarded([&] {
        int status = firstFailure({checkHex(model_hex, "the charge model", kMaxPayload),
                                   checkHex(template_hex, "the template", kMaxPayload)});
        // Each text may pass alone and the pair still be too long. The sum counts hex digits, so
        // the limit is 2024: 600 and 500 bytes make 2200 digits and are refused.
        if (status == QZT_OK &&
            text(model_hex).size() + text(template_hex).size() > 2 * kMaxPayload) {
            status = fail(QZT_E_ARGUMENT, "the charge model and template are too long");
        }
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeChargeTemplate(model_hex, template_hex);
        });
    });
}

int qzt_read_charge_template(QZT_SDK_HANDLE handle, const char* model_hex, char* out, size_t size) {
    return guarded([&] {
        int status = checkHex(model_hex, "the charge model", kMaxPayload);
        return status != QZT_OK ? status : runInto(handle, out, size, 2, [&](IVok& d) {
            return d.park_readChargeTemplate(model_hex);
        });
    });
}

int qzt_write_card_charge_model(QZT_SDK_HANDLE handle, const char* card_hex,
                                const char* model_hex) {
    return guarded([&] {
        // Each part gets half the payload, 506 bytes, so together they cannot exceed 1012 and no
        // test of the sum is needed.
        int status = firstFailure({checkHex(card_hex, "the card model", kMaxPayload / 2),
                                   checkHex(model_hex, "the charge model", kMaxPayload / 2)});
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeCardChargeModel(card_hex, model_hex);
        });
    });
}

int qzt_read_aic(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readAIC);
}

int qzt_write_aic(QZT_SDK_HANDLE handle, const char* data_hex) {
    return hexCall(handle, data_hex, "the AIC data", &IVok::park_writeAIC);
}

int qzt_read_aic_ext(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readAICExt);
}

int qzt_write_aic_ext(QZT_SDK_HANDLE handle, const char* data_hex) {
    return hexCall(handle, data_hex, "the AIC data", &IVok::park_writeAICExt);
}

int qzt_read_toll_tx(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_getSZTollTx);
}

int qzt_write_toll_tx(QZT_SDK_HANDLE handle, const char* tx_hex) {
    return hexCall(handle, tx_hex, "the toll data", &IVok::park_writeSZTollTx);
}

int qzt_read_manager_no(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readManagerNo);
}

int qzt_write_manager_no(QZT_SDK_HANDLE handle, const char* manager_hex) {
    return hexCall(handle, manager_hex, "the manager number", &IVok::park_writeManagerNo);
}

int qzt_read_firmware(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readFirmwareInfo);
}

int qzt_read_device_no(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::park_readDeviceNo);
}

int qzt_write_device_no(QZT_SDK_HANDLE handle, int device_no) {
    return guarded([&] {
        int status = checkRange(device_no, 0, 255, "the device number");
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeDeviceNo(static_cast<unsigned char>(device_no));
        });
    });
}

int qzt_write_device_password(QZT_SDK_HANDLE handle, const char* password) {
    return guarded([&] {
        int status = checkNotNull(password, "the password");
        // strnlen() looks at 13 characters at most, enough to tell 12 from more without running
        // through a long text. An empty password passes this test.
        if (status == QZT_OK && strnlen(password, 13) > 12) {
            status = fail(QZT_E_ARGUMENT, "the password is longer than 12 characters");
        }
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeDevicePwd(password);
        });
    });
}

int qzt_set_address(QZT_SDK_HANDLE handle, const char* device_ip, int device_port,
                    const char* host_ip, int host_port) {
    return guarded([&] {
        int status = checkAddresses(device_ip, device_port, host_ip, host_port);
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            // The ports are narrowed to 16 bits with their bit pattern kept, as in qzt_open();
            // checkAddresses() has limited them to 65535.
            return d.park_setIpAddress(device_ip, static_cast<short>(device_port), host_ip,
                                       static_cast<short>(host_port));
        });
    });
}

int qzt_fee_by_aic(QZT_SDK_HANDLE handle, const char* toll_hex, long* fee) {
    return guarded([&] {
        int status = firstFailure({checkNotNull(fee, "the fee pointer"),
                                   checkHex(toll_hex, "the toll data", kMaxPayload)});
        if (status != QZT_OK) {
            return status;
        }
        // This operation returns a number, not a text. It is carried out of the callback through
        // this variable, and -1 makes a call that set no fee look like a failure.
        int value = -1;
        std::string unused;
        status = onDevice(
            handle,
            [&](IVok& d) {
                value = d.park_calParkingFeeByAIC(toll_hex);
                // onDevice() expects a string, so an empty one is returned and then ignored.
                return std::string();
            },
            unused);
        if (status != QZT_OK) {
            return status;
        }
        // Zero is a valid fee; only negative values are failures. The empty text leaves the reason
        // to the recorded outcome, and without one the status is QZT_E_BAD_ANSWER. The caller's
        // fee stays untouched in either case.
        if (value < 0) {
            return failureStatus("", Expect::Data);
        }
        *fee = value;
        return succeed();
    });
}

// ---------------------------------------------------------------------------
// System setup.
// ---------------------------------------------------------------------------

int qzt_read_setup(QZT_SDK_HANDLE handle, char* out, size_t size) {
    // The setup must have at least 28 characters, that is 14 bytes, so a truncated one is refused
    // before it is copied out.
    return readInto(handle, out, size, &IVok::park_readSystemSetup, 28);
}

int qzt_write_setup(QZT_SDK_HANDLE handle, int item, int value) {
    return guarded([&] {
        int status = checkRange(item, 0, 23, "the setup item");
        if (status == QZT_OK) {
            // Items 12 to 15 hold a whole byte and the others a switch of 0 or 1. Item 12 accepts
            // 200, while item 3 refuses 2. An item out of range skips this and keeps its own
            // error.
            const bool byteItem = item >= 12 && item <= 15;
            status = checkRange(value, 0, byteItem ? 255 : 1, "the setup value");
        }
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.park_writeSystemSetup(static_cast<unsigned char>(item),
                                           static_cast<unsigned char>(value));
        });
    });
}

// ---------------------------------------------------------------------------
// Raw commands, identity and card blocks.
// ---------------------------------------------------------------------------

int qzt_raw(QZT_SDK_HANDLE handle, const char* command_hex, char* out, size_t size) {
    return guarded([&] {
        // The text includes the machine number and the command, so two bytes are added to the
        // payload limit: 1014 bytes, or 2028 digits. The next test demands those two leading
        // bytes, 4 digits.
        int status = checkHex(command_hex, "the raw command", kMaxPayload + 2);
        if (status == QZT_OK && strlen(command_hex) < 4) {
            status = fail(QZT_E_ARGUMENT, "the raw command needs a machine number and a command");
        }
        if (status != QZT_OK) {
            return status;
        }
        // Any answer counts: "0" or data, as for QZT_Park_IoctlRaw.
        return runInto(handle, out, size, 1, [&](IVok& d) { return d.pub_sendData(command_hex); });
    });
}

int qzt_read_id(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::pub_readIdNo);
}

int qzt_read_block(QZT_SDK_HANDLE handle, int block, char* out, size_t size) {
    return guarded([&] {
        // The check comes before the cast to one byte; block 256 would otherwise read block 0.
        int status = checkRange(block, 0, 255, "the block number");
        return status != QZT_OK ? status : runInto(handle, out, size, 2, [&](IVok& d) {
            return d.pub_readBlock(static_cast<unsigned char>(block));
        });
    });
}

int qzt_write_block(QZT_SDK_HANDLE handle, int block, const char* data_hex) {
    return guarded([&] {
        // The block number and the data are both judged before the device is used, so a bad
        // argument causes no write.
        int status = firstFailure({checkRange(block, 0, 255, "the block number"),
                                   checkHex(data_hex, "the block data", kMaxPayload)});
        return status != QZT_OK ? status : run(handle, kConfirm, [&](IVok& d) {
            return d.pub_writeBlock(static_cast<unsigned char>(block), data_hex);
        });
    });
}

// ---------------------------------------------------------------------------
// LED boards.
// ---------------------------------------------------------------------------

int qzt_led_read_time(QZT_SDK_HANDLE handle, char* out, size_t size) {
    // LED reads are judged as data, not as LED confirmations. A two-character answer therefore
    // counts as a result here, where a setting command would report it as a refusal.
    return readInto(handle, out, size, &IVok::led_readTime);
}

int qzt_led_set_time(QZT_SDK_HANDLE handle, const char* time_hex) {
    return ledHex(handle, time_hex, "the time", &IVok::led_loadTime);
}

int qzt_led_init(QZT_SDK_HANDLE handle) {
    // There is no argument to check, and run() brings its own guard, so this path needs none
    // around it.
    return ledCommand(handle, &IVok::led_init);
}

int qzt_led_free_lots(QZT_SDK_HANDLE handle, const char* lots_hex) {
    return ledHex(handle, lots_hex, "the free lots", &IVok::led_setFreeLot);
}

int qzt_led_set_pattern(QZT_SDK_HANDLE handle, const char* mask_hex) {
    return ledHex(handle, mask_hex, "the pattern", &IVok::led_setShowPattern);
}

// Reading uses the same rule as the clock, at least 2 characters, while qzt_led_set_pattern()
// waits for the board's confirmation.
int qzt_led_get_pattern(QZT_SDK_HANDLE handle, char* out, size_t size) {
    return readInto(handle, out, size, &IVok::led_getShowPattern);
}

int qzt_led_scroll_speed(QZT_SDK_HANDLE handle, const char* speed_hex) {
    return ledHex(handle, speed_hex, "the speed", &IVok::led_setScrollSpeed);
}

int qzt_led_show_style(QZT_SDK_HANDLE handle, const char* style_hex) {
    return ledHex(handle, style_hex, "the style", &IVok::led_setShowStyle);
}

int qzt_led_title(QZT_SDK_HANDLE handle, const char* title_hex) {
    return ledHex(handle, title_hex, "the title", &IVok::led_setTitle);
}

int qzt_led_standby(QZT_SDK_HANDLE handle, const char* message_hex) {
    return ledHex(handle, message_hex, "the message", &IVok::led_setStandbyMessage);
}

int qzt_led_welcome(QZT_SDK_HANDLE handle, const char* lots_hex) {
    return ledHex(handle, lots_hex, "the free lots", &IVok::led_welcome);
}

int qzt_led_goodbye(QZT_SDK_HANDLE handle, const char* lots_hex) {
    return ledHex(handle, lots_hex, "the free lots", &IVok::led_goodbye);
}

int qzt_led_maintenance(QZT_SDK_HANDLE handle) {
    return ledCommand(handle, &IVok::led_mantanance);
}

int qzt_led_text(QZT_SDK_HANDLE handle, const char* message_hex) {
    return ledHex(handle, message_hex, "the message", &IVok::led_showMessage);
}

int qzt_led_set_address(QZT_SDK_HANDLE handle, const char* device_ip, int device_port,
                        const char* host_ip, int host_port) {
    return guarded([&] {
        int status = checkAddresses(device_ip, device_port, host_ip, host_port);
        // The addresses are checked as for a controller, but the answer is judged by the LED rule,
        // so a board that refuses has its answer byte passed on as the status.
        return status != QZT_OK ? status : run(handle, kLedConfirm, [&](IVok& d) {
            return d.led_setIpAddress(device_ip, static_cast<short>(device_port), host_ip,
                                      static_cast<short>(host_port));
        });
    });
}
