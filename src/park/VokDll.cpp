#include <arpa/inet.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "address_text.h"
#include "mutex.h"
#include "outcome_record.h"
#include "registry.h"
#include "results.h"

using namespace qzt::internal;

namespace {

const int kMaxInstancesPerAddress = 10;
const int kUdpDeviceType = 2;

const int kOk = kCodeOk;
const int kFailed = kCodeFailed;
const int kNoBuffer = kCodeNoBuffer;
const int kNoCount = kCodeNoCount;

// The registry of open devices, keyed by handle (the object's address).
//
// Lookups, opens and closes may come from any thread.  A call on a handle
// holds a lease on its entry for the length of the device operation, and
// calls on one handle take turns in the order they came (a ticket each, so
// that no call waits behind later ones): a call waits for its turn before it
// reaches the device.  A close first hides the entry from new lookups and
// turns away the calls still waiting for their turn (they fail as on an
// unregistered handle, without an exchange), then waits for the one call on
// the wire, then destroys the object.  Calls on other devices are never
// waited for, and a handle value that is not registered is never
// dereferenced.
//
// The registry is made on first use and never destroyed: a call still
// running while the process exits, or a host's exit handler that closes
// devices, must not find it destroyed under its feet.
class Registry {
public:
    static Registry& instance() {
        static Registry* const registry = new Registry();
        return *registry;
    }

    // The device of an open handle, once it is this call's turn on it;
    // null when the handle is not open or its close has begun.  A non-null
    // result must be given back with endCall().
    IVok* beginCall(QZT_SDK_HANDLE hDevice) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        auto it = parkObjMap.find(hDevice);
        if (hDevice == INVALID_QZTSDK_HANDLE || it == parkObjMap.end() || it->second.closing)
            return nullptr;
        Entry& entry = it->second;  // stays: erased only when no lease is left
        ++entry.leases;
        const unsigned long ticket = entry.nextTicket++;
        while (entry.serving != ticket && !entry.closing)
            lock.wait(m_changed);
        if (entry.closing) {
            --entry.leases;
            m_changed.notify_all();
            return nullptr;
        }
        return entry.device;
    }

    void endCall(QZT_SDK_HANDLE hDevice) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        Entry& entry = parkObjMap[hDevice];
        ++entry.serving;  // the next ticket's turn
        --entry.leases;
        m_changed.notify_all();
    }

    IVok* find(QZT_SDK_HANDLE hDevice) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        auto it = parkObjMap.find(hDevice);
        if (it == parkObjMap.end() || it->second.closing)
            return nullptr;
        return it->second.device;
    }

    IVok* findByAddress(in_addr_t wanted, int& instanceCount) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        return countInstances(wanted, instanceCount);
    }

    // Reserves a place for one more device at `address`; false when the
    // limit is reached.
    bool reserveInstance(in_addr_t address) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        int count = 0;
        countInstances(address, count);
        if (count + m_pendingOpens[address] >= kMaxInstancesPerAddress) {
            if (m_pendingOpens[address] == 0)
                m_pendingOpens.erase(address);
            return false;
        }
        ++m_pendingOpens[address];
        return true;
    }

    // Ends the open reserved for `address`; registers `device` when it is
    // not null and returns its handle.
    QZT_SDK_HANDLE finishOpen(in_addr_t address, IVok* device) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        auto it = m_pendingOpens.find(address);
        if (it != m_pendingOpens.end() && --it->second <= 0)
            m_pendingOpens.erase(it);
        if (device == nullptr)
            return INVALID_QZTSDK_HANDLE;
        const QZT_SDK_HANDLE handle = reinterpret_cast<QZT_SDK_HANDLE>(device);
        parkObjMap[handle] = Entry{device, 0, 0, 0, false};
        return handle;
    }

    // Takes the device of `hDevice` out of the registry once the call on the
    // wire has ended; null when the handle is not open or already closing.
    IVok* takeForClose(QZT_SDK_HANDLE hDevice) QZT_EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        auto it = parkObjMap.find(hDevice);
        if (hDevice == INVALID_QZTSDK_HANDLE || it == parkObjMap.end() || it->second.closing)
            return nullptr;
        Entry& entry = it->second;
        entry.closing = true;
        m_changed.notify_all();  // turns away the calls waiting for their turn
        while (entry.leases > 0)
            lock.wait(m_changed);
        IVok* device = entry.device;
        parkObjMap.erase(it);
        return device;
    }

    // Keeps the memory of a destroyed device object from the allocator for
    // the next kHeldBackBlocks closes, so that a new device never lands on
    // the address, and so the handle, of one closed shortly before: a stale
    // handle stays unregistered instead of reaching another lane's device.
    void holdBack(void* block) QZT_EXCLUDES(m_mutex) {
        void* released = nullptr;
        {
            MutexLock lock(m_mutex);
            m_heldBack.push_back(block);
            if (m_heldBack.size() > kHeldBackBlocks) {
                released = m_heldBack.front();
                m_heldBack.pop_front();
            }
        }
        ::operator delete(released);
    }

private:
    struct Entry {
        IVok* device;
        int leases;                // calls holding or waiting for a turn on the device
        unsigned long nextTicket;  // handed to the next call that comes
        unsigned long serving;     // the ticket whose turn it is
        bool closing;              // a close has begun: no new lookups, no new turns
    };

    static constexpr size_t kHeldBackBlocks = 64;

    Registry() = default;

    // Counts the registered UDP devices at the 32-bit address `wanted` and
    // remembers the one with the highest handle.
    IVok* countInstances(in_addr_t wanted, int& instanceCount) QZT_REQUIRES(m_mutex) {
        IVok* last = nullptr;
        for (auto& [handle, entry] : parkObjMap) {
            if (entry.device->type != kUdpDeviceType)
                continue;
            // identifier holds inet_addr() of the object's address text.
            if (entry.device->identifier == wanted) {
                ++instanceCount;
                last = entry.device;
            }
        }
        return last;
    }

    Mutex m_mutex;
    std::condition_variable m_changed;  // a lease, a turn or a close changed
    std::map<long, Entry> parkObjMap QZT_GUARDED_BY(m_mutex);
    // Opens in progress per 32-bit address, so that concurrent opens cannot
    // get past the per-address limit while their probes run.
    std::map<in_addr_t, int> m_pendingOpens QZT_GUARDED_BY(m_mutex);
    std::deque<void*> m_heldBack QZT_GUARDED_BY(m_mutex);
};

// A device borrowed from the registry for one call.
class DeviceLease {
public:
    explicit DeviceLease(QZT_SDK_HANDLE hDevice)
        : m_handle(hDevice), m_device(Registry::instance().beginCall(hDevice)) {}
    ~DeviceLease() {
        if (m_device != nullptr)
            Registry::instance().endCall(m_handle);
    }
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;

    IVok* operator->() const { return m_device; }
    explicit operator bool() const { return m_device != nullptr; }

private:
    QZT_SDK_HANDLE m_handle;
    IVok* m_device;
};

// The one logging path of the open and close: a formatted line, built only
// when logging is on.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    if (!Utility::isWriteLog)
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Utility::writeLog(text);
}

// The caller's text as it may appear in a log line: at most 32 characters,
// control characters shown as '?', so that it cannot break the line.
std::string printable(const char* text) {
    std::string shown(text, strnlen(text, 32));
    for (char& c : shown) {
        if (!isprint(static_cast<unsigned char>(c)))
            c = '?';
    }
    return shown;
}

// The buffer rule of the plain calls: clear, then copy at most bufferSize
// characters of the result.
void copyResult(const std::string& result, char* pOutBuffer, int bufferSize) {
    memset(pOutBuffer, 0, static_cast<size_t>(bufferSize));
    memcpy(pOutBuffer, result.data(), std::min(result.size(), static_cast<size_t>(bufferSize)));
}

// A result the plain call does not take although the device answered: the
// outcome says so rather than "success".
void recordUnfitResult(const std::string& why) {
    const qzt::OutcomeKind kind = currentOutcome().kind;
    if (kind == qzt::OutcomeKind::Success || kind == qzt::OutcomeKind::Data)
        recordBadAnswer(why);
}

int successCode(const std::string& result) {
    if (result == kSuccessResult)
        return kOk;
    recordUnfitResult("the device answered with data, not a confirmation");
    return kFailed;
}

// Runs `call` on the device of `hDevice`: `unregistered` when the handle is
// not open, `failed` when the call throws (nothing throws across the plain
// interface).
template <typename Call>
int withDevice(QZT_SDK_HANDLE hDevice, int unregistered, int failed, Call call) {
    try {
        DeviceLease device(hDevice);
        if (!device) {
            recordHandleNotOpen(hDevice);
            return unregistered;
        }
        return call(device);
    } catch (const std::exception& e) {
        recordBadAnswer(std::string("call failed: ") + e.what());
        return failed;
    }
}

// The plain calls that only report success or failure of one operation.
template <typename Operation>
int simpleCall(QZT_SDK_HANDLE hDevice, Operation operation) {
    return withDevice(hDevice, kFailed, kFailed,
                      [&](DeviceLease& d) { return successCode(operation(d)); });
}

// The plain calls that copy the result into the caller's buffer.
template <typename Operation>
int bufferCall(QZT_SDK_HANDLE hDevice, char* pOutBuffer, int bufferSize, size_t minLength,
               Operation operation) {
    return withDevice(hDevice, kFailed, kFailed, [&](DeviceLease& d) {
        if (pOutBuffer == nullptr || bufferSize < 0) {
            recordArgumentRefused("argument refused before sending: no output buffer");
            return kNoBuffer;
        }
        std::string result = operation(d);
        copyResult(result, pOutBuffer, bufferSize);
        if (result.size() >= minLength)
            return kOk;
        recordUnfitResult("result of " + std::to_string(result.size()) + " characters, at least " +
                          std::to_string(minLength) + " expected");
        return kFailed;
    });
}

QZT_SDK_HANDLE openDevice(const char* ip, short port) {
    srand(static_cast<unsigned int>(time(nullptr)));
    Utility::reloadConfig();
    if (!isIpv4Text(ip)) {
        logLine("invalid device address, ip=%s", ip != nullptr ? printable(ip).c_str() : "(null)");
        recordArgumentRefused("argument refused before sending: not an IPv4 address");
        return INVALID_QZTSDK_HANDLE;
    }
    const in_addr_t address = inet_addr(ip);
    Registry& registry = Registry::instance();
    if (!registry.reserveInstance(address)) {
        logLine("instance count > 10");
        recordArgumentRefused("argument refused before sending: 10 devices already open for " +
                              std::string(ip));
        return INVALID_QZTSDK_HANDLE;
    }
    UdpTunnel* tunnel = new (std::nothrow) UdpTunnel(ip, port);
    CVokUdpObj* device = nullptr;
    bool probed = false;
    if (tunnel == nullptr) {
        logLine("create tunnel fail");
        qzt::Outcome o;
        o.kind = qzt::OutcomeKind::SendFailed;
        o.message = "cannot create the device's socket";
        recordOutcome(o);
    } else if (!tunnel->open()) {
        delete tunnel;
        logLine("open tunnel fail");
        qzt::Outcome o;
        o.kind = qzt::OutcomeKind::SendFailed;
        o.message = "cannot open the device's socket";
        recordOutcome(o);
    } else {
        try {
            device = new CVokUdpObj(const_cast<char*>(ip), port);
            device->setDataTunnel(tunnel);
            probed = device->park_openDevice() == 1;
        } catch (const std::exception& e) {
            recordBadAnswer(std::string("probe failed: ") + e.what());
            probed = false;
        }
        if (!probed) {
            // The probe's own outcome says why; a probe answered with data
            // rather than a confirmation is an unusable answer.
            recordUnfitResult("the probe was not confirmed");
            tunnel->close();
            if (device != nullptr) {
                delete device;  // deletes the tunnel with it
            } else {
                delete tunnel;
            }
            device = nullptr;
            logLine("cannot open device,ip=%s,port=%d", ip, static_cast<int>(port));
        }
    }

    const QZT_SDK_HANDLE handle = registry.finishOpen(address, device);
    if (device != nullptr) {
        logLine("open device success, handle = %ld", handle);
        recordSuccess();
    }
    return handle;
}

int closeDevice(QZT_SDK_HANDLE hDevice) {
    Registry& registry = Registry::instance();
    IVok* device = registry.takeForClose(hDevice);
    if (device == nullptr) {
        recordHandleNotOpen(hDevice);
        return 0;
    }
    device->park_closeDevice();
    {
        // No call of the registry is left on the device, but a host may
        // still be in an exchange on the object itself.
        std::lock_guard<std::mutex> lock(device->m_mutex);
        if (device->m_dataTunnel != nullptr)
            device->m_dataTunnel->close();
    }
    // Destroyed here, but its memory is held back (see Registry::holdBack).
    void* block = dynamic_cast<void*>(device);
    device->~IVok();
    registry.holdBack(block);
    recordSuccess();
    return 1;
}

}  // namespace

QZT_SDK_HANDLE QZT_Park_OpenDevice_TCP(const char* ip, short port) {
    try {
        return openDevice(ip, port);
    } catch (const std::exception&) {
        return INVALID_QZTSDK_HANDLE;
    }
}

int QZT_Park_CloseDevice(QZT_SDK_HANDLE hDevice) {
    try {
        return closeDevice(hDevice);
    } catch (const std::exception&) {
        return 0;
    }
}

IVok* GetParkVok(QZT_SDK_HANDLE hDevice) {
    if (hDevice == INVALID_QZTSDK_HANDLE)
        return nullptr;
    return Registry::instance().find(hDevice);
}

IVok* GetParkVok(char* ip, int& instanceCount) {
    if (ip == nullptr)
        return nullptr;
    return Registry::instance().findByAddress(inet_addr(ip), instanceCount);
}

int QZT_Park_EquipmentOutput(QZT_SDK_HANDLE hDevice, unsigned char WorkModel,
                             unsigned char NullityOrSound) {
    return simpleCall(hDevice, [&](DeviceLease& d) {
        return d->park_equipmentOutput(WorkModel, NullityOrSound);
    });
}

int QZT_Park_ReadTime(QZT_SDK_HANDLE hDevice, char* pOutBuffer, int bufferSize) {
    return bufferCall(hDevice, pOutBuffer, bufferSize, 2,
                      [](DeviceLease& d) { return d->park_readTime(); });
}

int QZT_Park_LoadTime(QZT_SDK_HANDLE hDevice, const char* TimeStr) {
    return simpleCall(hDevice, [&](DeviceLease& d) { return d->park_loadTime(TimeStr); });
}

int QZT_Park_DeleteRecord(QZT_SDK_HANDLE hDevice) {
    return simpleCall(hDevice, [](DeviceLease& d) { return d->park_deleteRecord(); });
}

int QZT_Park_ReadRecord(QZT_SDK_HANDLE hDevice, char* pOutBuffer, int bufferSize) {
    return bufferCall(hDevice, pOutBuffer, bufferSize, 8,
                      [](DeviceLease& d) { return d->park_readRecord(); });
}

int QZT_Park_PlayVoice(QZT_SDK_HANDLE hDevice, unsigned char command, const char* DataStr) {
    return withDevice(hDevice, kNoCount, kFailed, [&](DeviceLease& d) {
        return successCode(d->park_playVoice(command, DataStr));
    });
}

int QZT_Park_GetRecordCount(QZT_SDK_HANDLE hDevice) {
    return withDevice(hDevice, kNoCount, kNoCount, [](DeviceLease& d) {
        std::string result = d->park_getRecordCount();
        if (result == kFailResult)
            return kNoCount;
        // Read as an unsigned hex number, as "%x" would, without its
        // undefined behaviour on overlong texts.
        const char* text = result.c_str();
        char* end = nullptr;
        unsigned long count = strtoul(text, &end, 16);
        if (end == text) {
            recordUnfitResult("no record count in the answer");
            return kNoCount;
        }
        return static_cast<int>(static_cast<unsigned int>(count));
    });
}

int QZT_Park_PreToken(QZT_SDK_HANDLE hDevice, const char* tokenInfo) {
    return simpleCall(hDevice, [&](DeviceLease& d) { return d->park_preToken(tokenInfo); });
}

int QZT_Park_RemoveToken(QZT_SDK_HANDLE hDevice, const char* tokenInfo) {
    return simpleCall(hDevice, [&](DeviceLease& d) { return d->park_removeToken(tokenInfo); });
}

int QZT_Park_SetIpAddress(QZT_SDK_HANDLE hDevice, const char* devIp, short devPort,
                          const char* hostIp, short hostPort) {
    return simpleCall(hDevice, [&](DeviceLease& d) {
        return d->park_setIpAddress(devIp, devPort, hostIp, hostPort);
    });
}

int QZT_Park_IoctlRaw(QZT_SDK_HANDLE hDevice, const char* data, char* pOutBuffer,
                      const int bufferSize) {
    return withDevice(hDevice, kFailed, kFailed, [&](DeviceLease& d) {
        if (pOutBuffer == nullptr || bufferSize < 0) {
            recordArgumentRefused("argument refused before sending: no output buffer");
            return kNoBuffer;
        }
        std::string result = d->pub_sendData(data);
        copyResult(result, pOutBuffer, bufferSize);
        if (result == kSuccessResult || result.size() >= 2)
            return kOk;
        recordUnfitResult("result of " + std::to_string(result.size()) +
                          " characters, at least 2 expected");
        return kFailed;
    });
}

namespace qzt {

// The tunnel's own setter is atomic, so a lease on the entry is all that is
// needed: an exchange running on the handle keeps the mode it started with.
bool setWaitMode(QZT_SDK_HANDLE handle, WaitMode mode) {
    DeviceLease device(handle);
    if (!device)
        return false;
    UdpTunnel* tunnel = dynamic_cast<UdpTunnel*>(device->m_dataTunnel);
    if (tunnel == nullptr)
        return false;
    tunnel->setWaitMode(mode);
    return true;
}

WaitMode waitMode(QZT_SDK_HANDLE handle) {
    DeviceLease device(handle);
    if (!device)
        return WaitMode::Polling;
    UdpTunnel* tunnel = dynamic_cast<UdpTunnel*>(device->m_dataTunnel);
    return tunnel == nullptr ? WaitMode::Polling : tunnel->waitMode();
}

// The registry's internal interface (registry.h).
namespace internal {

bool useOpenDevice(QZT_SDK_HANDLE handle, const std::function<void(IVok&)>& use) {
    DeviceLease device(handle);
    if (!device)
        return false;
    use(*device.operator->());
    return true;
}

QZT_SDK_HANDLE registerDevice(IVok* device) {
    const in_addr_t address = device->identifier;
    Registry& registry = Registry::instance();
    if (!registry.reserveInstance(address)) {
        {
            // Nobody else knows the device yet; the lock is for the rule that
            // the tunnel is only touched under it.
            std::lock_guard<std::mutex> lock(device->m_mutex);
            if (device->m_dataTunnel != nullptr)
                device->m_dataTunnel->close();
        }
        delete device;
        return INVALID_QZTSDK_HANDLE;
    }
    return registry.finishOpen(address, device);
}

}  // namespace internal
}  // namespace qzt
