/*
 * Keeps a switchable log with one file per day, and hands out session numbers. reloadConfig() sets
 * the atomic flag, which starts false, from the first word of the config file; writeLog() returns
 * at once while it is false. Both paths are relative to the working directory. The mutex guards
 * only the session counter, not log writes.
 */
#include <qztsdk/Utility.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

const char kConfigFile[] = "./sdkconfig";
const char kLogFolder[] = "./qztsdklogs/";
const char kLogSwitchOn[] = "log=1";
const unsigned long kLastSession = 0xFFFFFFFDUL;

// Reads the first whitespace-delimited word of `f`, keeping at most `limit`
// characters (enough to tell "log=1" from any longer word).
std::string readFirstWord(FILE* f, size_t limit) {
    std::string word;
    int c;
    while ((c = fgetc(f)) != EOF && isspace(c)) {
    }
    while (c != EOF && !isspace(c)) {
        if (word.size() <= limit) {
            word.push_back(static_cast<char>(c));
        }
        c = fgetc(f);
    }
    return word;
}

}  // namespace

std::atomic<bool> Utility::isWriteLog{false};
unsigned long Utility::_session = 0;
std::mutex Utility::m_mutex;

Utility::Utility() {}
Utility::~Utility() {}

void Utility::reloadConfig() {
    FILE* f = fopen(kConfigFile, "r");
    if (f == nullptr) {
        isWriteLog = false;
        return;
    }
    // The whole word must match: "log=10" leaves logging off.
    isWriteLog = readFirstWord(f, sizeof(kLogSwitchOn)) == kLogSwitchOn;
    fclose(f);
}

void Utility::writeLog(std::string strLogInfo) {
    if (!isWriteLog) {
        return;
    }
    r_mkdir(kLogFolder);
    std::string fileName = kLogFolder + getDateTimeStr("%Y-%m-%d") + ".log";
    std::string line = getDateTimeStr("[%Y-%m-%d %H:%M:%S]");
    line += ' ';
    line += strLogInfo;
    line += '\n';
    FILE* f = fopen(fileName.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    fwrite(line.data(), 1, line.size(), f);
    fflush(f);
    fclose(f);
}

// Tries the full path first and creates parents only on failure: for "a/b/c" it falls back to
// "a/b", then "a".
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
    // The second check accepts a directory that already exists by now, as when the recursion made
    // "x" for the path "x/".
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
    // Numbers start at 1; 0 comes only after 0xFFFFFFFD.
    if (next > kLastSession) {
        next = 0;
    }
    _session = next;
    return next;
}
