// Shared parts of the C interface (qztsdk/qzt.h): the calling thread's error
// state and the checks every function makes before it reaches the library.
#ifndef QZTSDK_SRC_CAPI_CAPI_INTERNAL_H
#define QZTSDK_SRC_CAPI_CAPI_INTERNAL_H

#include <qztsdk/qzt.h>

#include <cstddef>
#include <exception>
#include <new>
#include <string>

namespace qzt {
namespace internal {
namespace capi {

// Records the calling thread's failure and returns `status`.
int fail(int status, const std::string& message, int deviceStatus = -1);
// Returns QZT_OK; the thread's last failure stays recorded, like errno.
int succeed();
// After a failure of QZT_E_BUFFER: the size that holds the result.
void setNeededSize(size_t size);

// Copies `text` and a terminator into out/size, or as much as fits and
// QZT_E_BUFFER.  The caller has checked out/size with checkOutput().
int copyOut(const std::string& text, char* out, size_t size);

// The argument checks; each returns QZT_OK or the failure it recorded.
int checkOutput(const char* out, size_t size);
int checkNotNull(const void* p, const char* what);
// Hex text of at most maxBytes bytes.
int checkHex(const char* text, const char* what, size_t maxBytes);
int checkRange(long value, long low, long high, const char* what);
// A dotted-quad IPv4 text as the open accepts it.
bool isIpv4Text(const char* ip);

// Runs `body` and turns an escaping exception into a status: nothing throws
// across the C interface.
template <typename Body>
int guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(QZT_E_INTERNAL, "out of memory");
    } catch (const std::exception& e) {
        return fail(QZT_E_INTERNAL, std::string("internal failure: ") + e.what());
    } catch (...) {
        return fail(QZT_E_INTERNAL, "internal failure");
    }
}

}  // namespace capi
}  // namespace internal
}  // namespace qzt

#endif  // QZTSDK_SRC_CAPI_CAPI_INTERNAL_H
