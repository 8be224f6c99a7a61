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
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

const int kMaxInstancesPerAddress = 10;
const size_t kMaxIpTextLength = 19;
const int kUdpDeviceType = 2;

// Return codes of the plain calls.
const int kOk = 0;
const int kFailed = 9;
const int kNoBuffer = 8;
const int kNoCount = -1;

// The registry of open devices, keyed by handle (the object's address).
//
// Lookups, opens and closes may come from any thread.  A call on a handle
// holds a lease on its entry for the length of the device operation; a close
// first hides the entry from new lookups, then waits until the leases on that
// entry are returned, then destroys the object.  Calls on other devices are
// never waited for, and a handle value that is not registered is never
// dereferenced.
struct Entry {
    IVok* device;
    int leases;
    bool closing;
};

std::mutex g_registryMutex;
std::condition_variable g_leaseReturned;
std::map<long, Entry> parkObjMap;
// Opens in progress per 32-bit address, so that concurrent opens cannot get
// past the per-address limit while their probes run.
std::map<in_addr_t, int> g_pendingOpens;

IVok* findOpen(QZT_SDK_HANDLE hDevice) {
    auto it = parkObjMap.find(hDevice);
    if (it == parkObjMap.end() || it->second.closing)
        return nullptr;
    return it->second.device;
}

// Counts the registered UDP devices at the 32-bit address `wanted` and
// remembers the one with the highest handle.  Caller holds g_registryMutex.
IVok* countInstances(in_addr_t wanted, int& instanceCount) {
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

// A device borrowed from the registry for one call.
class DeviceLease {
public:
    explicit DeviceLease(QZT_SDK_HANDLE hDevice) : m_handle(hDevice) {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        m_device = hDevice == INVALID_QZTSDK_HANDLE ? nullptr : findOpen(hDevice);
        if (m_device != nullptr)
            ++parkObjMap[hDevice].leases;
    }
    ~DeviceLease() {
        if (m_device == nullptr)
            return;
        std::lock_guard<std::mutex> lock(g_registryMutex);
        --parkObjMap[m_handle].leases;
        g_leaseReturned.notify_all();
    }
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;

    IVok* operator->() const { return m_device; }
    explicit operator bool() const { return m_device != nullptr; }

private:
    QZT_SDK_HANDLE m_handle;
    IVok* m_device;
};

// Reserves a place for one more device at `address`; false when the limit
// is reached.
bool reserveInstance(in_addr_t address) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    int count = 0;
    countInstances(address, count);
    if (count + g_pendingOpens[address] >= kMaxInstancesPerAddress) {
        if (g_pendingOpens[address] == 0)
            g_pendingOpens.erase(address);
        return false;
    }
    ++g_pendingOpens[address];
    return true;
}

void releaseReservation(in_addr_t address) {
    auto it = g_pendingOpens.find(address);
    if (it != g_pendingOpens.end() && --it->second <= 0)
        g_pendingOpens.erase(it);
}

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

// An IPv4 address in one of the numbers-and-dots forms inet_addr() reads
// (127.0.0.1, 127.1, 0x7f.0.0.1, ...), nothing else around it, and short
// enough for the device object's address field.
bool isDottedQuad(const char* ip) {
    size_t length = strnlen(ip, kMaxIpTextLength + 1);
    in_addr parsed;
    return length > 0 && length <= kMaxIpTextLength &&
           strspn(ip, "0123456789abcdefABCDEFxX.") == length && inet_aton(ip, &parsed) != 0;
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

int successCode(const std::string& result) {
    return result == "0" ? kOk : kFailed;
}

// Runs `call` on the device of `hDevice`: `unregistered` when the handle is
// not open, `failed` when the call throws (nothing throws across the plain
// interface).
template <typename Call>
int withDevice(QZT_SDK_HANDLE hDevice, int unregistered, int failed, Call call) {
    try {
        DeviceLease device(hDevice);
        if (!device)
            return unregistered;
        return call(device);
    } catch (const std::exception&) {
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
        if (pOutBuffer == nullptr || bufferSize < 0)
            return kNoBuffer;
        std::string result = operation(d);
        copyResult(result, pOutBuffer, bufferSize);
        return result.size() >= minLength ? kOk : kFailed;
    });
}

QZT_SDK_HANDLE openDevice(const char* ip, short port) {
    srand(static_cast<unsigned int>(time(nullptr)));
    Utility::reloadConfig();
    if (ip == nullptr || !isDottedQuad(ip)) {
        logLine("invalid device address, ip=%s", ip != nullptr ? printable(ip).c_str() : "(null)");
        return INVALID_QZTSDK_HANDLE;
    }
    const in_addr_t address = inet_addr(ip);
    if (!reserveInstance(address)) {
        Utility::writeLog("instance count > 10");
        return INVALID_QZTSDK_HANDLE;
    }
    UdpTunnel* tunnel = new (std::nothrow) UdpTunnel(ip, port);
    CVokUdpObj* device = nullptr;
    bool probed = false;
    if (tunnel == nullptr) {
        Utility::writeLog("create tunnel fail");
    } else if (!tunnel->open()) {
        delete tunnel;
        Utility::writeLog("open tunnel fail");
    } else {
        try {
            device = new CVokUdpObj(const_cast<char*>(ip), port);
            device->setDataTunnel(tunnel);
            probed = device->park_openDevice() == 1;
        } catch (const std::exception&) {
            probed = false;
        }
        if (!probed) {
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

    QZT_SDK_HANDLE handle = INVALID_QZTSDK_HANDLE;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        releaseReservation(address);
        if (device != nullptr) {
            handle = reinterpret_cast<QZT_SDK_HANDLE>(static_cast<IVok*>(device));
            parkObjMap[handle] = Entry{device, 0, false};
        }
    }
    if (device != nullptr) {
        logLine("open device success, handle = %ld", handle);
    }
    return handle;
}

int closeDevice(QZT_SDK_HANDLE hDevice) {
    IVok* device = nullptr;
    {
        std::unique_lock<std::mutex> lock(g_registryMutex);
        if (hDevice == INVALID_QZTSDK_HANDLE)
            return 0;
        auto it = parkObjMap.find(hDevice);
        if (it == parkObjMap.end() || it->second.closing)
            return 0;
        it->second.closing = true;
        g_leaseReturned.wait(lock, [&] { return parkObjMap[hDevice].leases == 0; });
        device = parkObjMap[hDevice].device;
        parkObjMap.erase(hDevice);
    }
    device->park_closeDevice();
    if (device->m_dataTunnel != nullptr)
        device->m_dataTunnel->close();
    delete device;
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
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return findOpen(hDevice);
}

IVok* GetParkVok(char* ip, int& instanceCount) {
    if (ip == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return countInstances(inet_addr(ip), instanceCount);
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
        if (result == "9")
            return kNoCount;
        // Read as an unsigned hex number, as "%x" would, without its
        // undefined behaviour on overlong texts.
        const char* text = result.c_str();
        char* end = nullptr;
        unsigned long count = strtoul(text, &end, 16);
        if (end == text)
            return kNoCount;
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
        if (pOutBuffer == nullptr || bufferSize < 0)
            return kNoBuffer;
        std::string result = d->pub_sendData(data);
        copyResult(result, pOutBuffer, bufferSize);
        return result == "0" || result.size() >= 2 ? kOk : kFailed;
    });
}
