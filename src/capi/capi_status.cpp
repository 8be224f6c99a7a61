// The C interface: status texts, the calling thread's error state, the
// version, and the argument checks shared by the device functions.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "capi_internal.h"

namespace qzt {
namespace internal {
namespace capi {

namespace {

// Keeps the details of each thread's latest failure, and holds the argument checks and status
// texts that go with it. The checks that return a status report through fail(), which overwrites
// the record and hands the status back, so a caller can record and return in one expression. The
// qzt_last_ functions read the record afterwards. Success does not touch it, so it describes the
// latest failure, not the latest call, and is worth reading only after a call has failed.
struct ThreadError {
    std::string message;
    int deviceStatus = -1;
    size_t neededSize = 0;
};

// One record per thread: no lock is needed, but the details must be fetched on the thread whose
// call failed.
thread_local ThreadError t_error;

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {QZT_OK, "success"},
    {QZT_E_ARGUMENT, "bad argument, nothing was sent"},
    {QZT_E_NOT_OPEN, "handle not open"},
    {QZT_E_NO_ANSWER, "no answer from the device"},
    {QZT_E_REFUSED, "refused by the device"},
    {QZT_E_BAD_ANSWER, "unusable answer from the device"},
    {QZT_E_SEND, "the frame could not be sent"},
    {QZT_E_BUFFER, "output buffer too small"},
    {QZT_E_TOO_MANY, "too many devices open for this address"},
    {QZT_E_OUTCOME_UNKNOWN, "outcome unknown: the confirmation was lost"},
    {QZT_E_INTERNAL, "internal failure of the library"},
};

constexpr size_t kMaxIpTextLength = 19;

}  // namespace

int fail(int status, const std::string& message, int deviceStatus) {
    t_error.message = message;
    t_error.deviceStatus = deviceStatus;
    // Clears the size left by an earlier failure, so setNeededSize has to be called after fail(),
    // as copyOut does.
    t_error.neededSize = 0;
    return status;
}

int succeed() {
    // Like errno, the detail of the last failure stays until the next one.
    return QZT_OK;
}

void setNeededSize(size_t size) {
    t_error.neededSize = size;
}

int copyOut(const std::string& text, char* out, size_t size) {
    // Strictly less, to leave room for the terminator: "abcd" needs size 5. With size 4 the caller
    // gets "abc", QZT_E_BUFFER and a needed size of 5.
    if (text.size() < size) {
        memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return succeed();
    }
    // Relies on size being at least 1; with 0 the subtraction would wrap to a huge length.
    memcpy(out, text.data(), size - 1);
    out[size - 1] = '\0';
    int status = fail(QZT_E_BUFFER, "output buffer too small: " + std::to_string(text.size() + 1) +
                                        " bytes needed, " + std::to_string(size) + " given");
    setNeededSize(text.size() + 1);
    return status;
}

int checkOutput(const char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return fail(QZT_E_ARGUMENT, "no output buffer");
    }
    return QZT_OK;
}

int checkNotNull(const void* p, const char* what) {
    return p != nullptr ? QZT_OK : fail(QZT_E_ARGUMENT, std::string(what) + " is null");
}

int checkHex(const char* text, const char* what, size_t maxBytes) {
    if (text == nullptr) {
        return fail(QZT_E_ARGUMENT, std::string(what) + " is null");
    }
    // Looks at most one character past the limit, enough to tell that the text is too long. For
    // maxBytes 8 it stops after 17 characters.
    size_t length = strnlen(text, 2 * maxBytes + 1);
    if (length > 2 * maxBytes) {
        return fail(QZT_E_ARGUMENT,
                    std::string(what) + " is longer than " + std::to_string(maxBytes) + " bytes");
    }
    // Empty text passes: its length 0 is even and the loop below does not run.
    if (length % 2 != 0) {
        return fail(QZT_E_ARGUMENT, std::string(what) + ": odd number of hex digits");
    }
    for (size_t i = 0; i < length; ++i) {
        // The cast matters because isxdigit is undefined for the negative values a plain char can
        // hold.
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            return fail(QZT_E_ARGUMENT, std::string(what) + ": not hex text");
        }
    }
    return QZT_OK;
}

int checkRange(long value, long low, long high, const char* what) {
    // Both bounds are themselves accepted.
    if (value < low || value > high) {
        return fail(QZT_E_ARGUMENT, std::string(what) + " " + std::to_string(value) +
                                        " is outside " + std::to_string(low) + "-" +
                                        std::to_string(high));
    }
    return QZT_OK;
}

// Gives only a yes or no and records no failure, so the caller has to call fail() itself.
bool isIpv4Text(const char* ip) {
    if (ip == nullptr) {
        return false;
    }
    // The strspn test demands that the whole text be address characters, because some inet_aton
    // implementations accept trailing text after a space. Hex parts pass: "0xc0.0xa8.0x01.0x02" is
    // exactly 19 characters.
    size_t length = strnlen(ip, kMaxIpTextLength + 1);
    in_addr parsed;
    return length > 0 && length <= kMaxIpTextLength &&
           strspn(ip, "0123456789abcdefABCDEFxX.") == length && inet_aton(ip, &parsed) != 0;
}

const ThreadError& threadError() {
    return t_error;
}

}  // namespace capi
}  // namespace internal
}  // namespace qzt

using namespace qzt::internal::capi;

// The result is a string literal, also for an unknown status, so it is not null and must not be
// freed.
const char* qzt_strerror(int status) {
    for (const StatusText& s : kStatusTexts) {
        if (s.status == status) {
            return s.text;
        }
    }
    return "unknown status";
}

// The pointer leads into the thread's own record: the next failure on this thread may invalidate
// it, so copy the text to keep it.
const char* qzt_last_error(void) {
    return threadError().message.c_str();
}

// Is -1 when the latest failure came with no device status, or when there has been none.
int qzt_last_device_status(void) {
    return threadError().deviceStatus;
}

size_t qzt_last_needed_size(void) {
    return threadError().neededSize;
}

const char* qzt_version(void) {
    return QZT_VERSION_STRING;
}
