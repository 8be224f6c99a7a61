#include <fcntl.h>
#include <qztsdk/Utility.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "mutex.h"

namespace {

const char kConfigFile[] = "./sdkconfig";
const char kLogFolder[] = "./qztsdklogs/";
const char kLogSwitchOn[] = "log=1";
const unsigned long kLastSession = 0xFFFFFFFDUL;

// The most of "./sdkconfig" that is read: the switch is its first word, and
// a large file must not slow every open down.
const size_t kConfigReadLimit = 4096;

// The first whitespace-delimited word of the `length` bytes at `text`; ""
// when there is none.  A word that runs to the end of a read that stopped at
// its limit may go on in the file, so it counts as no word (logging off).
std::string firstWord(const char* text, size_t length, bool cutAtLimit) {
    size_t begin = 0;
    while (begin < length && isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    size_t end = begin;
    while (end < length && !isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    if (end == length && cutAtLimit) {
        return std::string();
    }
    return std::string(text + begin, end - begin);
}

// Reads up to `limit` bytes of the regular file `path` into `buffer`;
// -1 when it cannot be opened or is anything but a regular file.  It is
// opened non-blocking and checked before the first read, so a FIFO, a
// device (a link to /dev/zero) or a folder of that name cannot block or
// spin the caller.
long readRegularFile(const char* path, char* buffer, size_t limit) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    size_t total = 0;
    while (total < limit) {
        const ssize_t got = ::read(fd, buffer + total, limit - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    return static_cast<long>(total);
}

// The lock that keeps whole log lines apart; made on first use and never
// destroyed, so that lines logged during process exit still find it.
qzt::internal::Mutex& logMutex() {
    static qzt::internal::Mutex* const mutex = new qzt::internal::Mutex();
    return *mutex;
}

// False when the file behind `fd` does not end in a newline: an earlier
// write of a line stopped part-way (full disk, file size limit).
bool endsLine(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size == 0) {
        return true;
    }
    char last = '\n';
    return pread(fd, &last, 1, info.st_size - 1) != 1 || last == '\n';
}

// Writes all of `text` to `fd` (one write unless the system takes less).
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<size_t>(put);
    }
}

}  // namespace

std::atomic<bool> Utility::isWriteLog{false};
unsigned long Utility::_session = 0;
std::mutex Utility::m_mutex;

Utility::Utility() {}
Utility::~Utility() {}

void Utility::reloadConfig() {
    char text[kConfigReadLimit];
    const long length = readRegularFile(kConfigFile, text, sizeof(text));
    if (length < 0) {
        isWriteLog = false;
        return;
    }
    const size_t read = static_cast<size_t>(length);
    isWriteLog = firstWord(text, read, read == sizeof(text)) == kLogSwitchOn;
}

void Utility::writeLog(std::string strLogInfo) {
    if (!isWriteLog) {
        return;
    }
    // The whole line goes to the file in one write under the log's lock, so
    // lines of any length from any number of threads never mix.
    qzt::internal::MutexLock lock(logMutex());
    r_mkdir(kLogFolder);
    std::string fileName = kLogFolder + getDateTimeStr("%Y-%m-%d") + ".log";
    std::string line = getDateTimeStr("[%Y-%m-%d %H:%M:%S]");
    line += ' ';
    line += strLogInfo;
    line += '\n';
    bool readable = true;
    int fd = ::open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        readable = false;
        fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return;
    }
    if (readable && !endsLine(fd)) {
        line.insert(line.begin(), '\n');  // this line starts on its own
    }
    writeAll(fd, line);
    ::close(fd);
}

bool Utility::r_mkdir(std::string path) {
    if (access(path.c_str(), F_OK) == 0) {
        return true;
    }
    if (mkdir(path.c_str(), 0775) == 0) {
        return true;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    if (!r_mkdir(path.substr(0, slash))) {
        return false;
    }
    return mkdir(path.c_str(), 0775) == 0 || access(path.c_str(), F_OK) == 0;
}

std::string Utility::getDateTimeStr(const char* format) {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char text[64] = {0};
    strftime(text, sizeof(text), format, &local);
    return text;
}

unsigned long Utility::getSession() {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned long next = _session + 1;
    if (next > kLastSession) {
        next = 0;
    }
    _session = next;
    return next;
}
