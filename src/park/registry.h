// The registry's internal interface for the library's other front ends (the C
// interface of qzt.h): they resolve handles exactly as the plain calls do.
#ifndef QZTSDK_SRC_PARK_REGISTRY_H
#define QZTSDK_SRC_PARK_REGISTRY_H

#include <qztsdk/IVok.h>
#include <qztsdk/VokDll.h>

#include <functional>

namespace qzt {
namespace internal {

// Runs `use` on the device of `handle` while holding it open, as every plain
// call does: a close of the handle waits until `use` has returned.  False
// (and `use` not called) when the handle is not registered.
bool useOpenDevice(QZT_SDK_HANDLE handle, const std::function<void(IVok&)>& use);

// Registers a device object that the caller has created, given an open
// tunnel and probed (an LED board, which the controller probe of the open
// does not reach).  Takes ownership and returns its handle; returns 0 and
// destroys the object (closing its tunnel) when 10 devices are already open
// for its address.
QZT_SDK_HANDLE registerDevice(IVok* device);

}  // namespace internal
}  // namespace qzt

#endif  // QZTSDK_SRC_PARK_REGISTRY_H
