// Configuration switch, daily log and session numbers.
#ifndef QZTSDK_UTILITY_H
#define QZTSDK_UTILITY_H

#include <qztsdk/export.h>
#include <qztsdk/thread_annotations.h>

#include <atomic>
#include <mutex>
#include <string>

/// Static helpers shared by the whole library; never instantiated.
///
/// Logging is off until reloadConfig() finds the word "log=1" at the start of
/// "./sdkconfig" (the library calls it at every device open).  When on, every
/// writeLog() appends one line "[YYYY-MM-DD HH:MM:SS] text" to
/// "./qztsdklogs/YYYY-MM-DD.log" (local time), opening and closing the file for
/// each line, so a line is handed to the system when writeLog() returns and a
/// line written after midnight lands in the next day's file.
///
/// Thread-safety: every member may be called from any thread.
class QZT_API Utility {
public:
    Utility();
    ~Utility();

    /// Re-reads "./sdkconfig" and sets isWriteLog: true exactly when its first
    /// whitespace-delimited word is "log=1".  Only a regular file is read, and
    /// only its first 4096 bytes; a missing, unreadable or empty file, or
    /// anything else of that name (a FIFO, a device, a folder), switches
    /// logging off without waiting.
    static void reloadConfig();

    /// The logging switch, set by reloadConfig() and read by writeLog().
    static std::atomic<bool> isWriteLog;

    /// Appends one time-stamped line when logging is on; does nothing
    /// otherwise.  Each line reaches the file whole, in one write, so lines
    /// from several threads never mix.  A line that cannot be written is lost
    /// silently; when a write stopped part-way (full disk), the next line
    /// starts on a line of its own.
    static void writeLog(std::string strLogInfo);

    /// Creates the folder `path` and any missing parents (mode 0775, subject to
    /// the umask).  True when the folder exists at the end.
    static bool r_mkdir(std::string path);

    /// The current local time formatted by strftime() with `format`, at most
    /// 63 characters.
    static std::string getDateTimeStr(const char* format);

    /// Next session number: 1, 2, ..., 4294967293, then 0, 1, ...  (the values
    /// 4294967294 and 4294967295 never occur).
    static unsigned long getSession();

protected:
    static unsigned long _session QZT_GUARDED_BY(m_mutex);  ///< last number handed out
    static std::mutex m_mutex;
};

#endif  // QZTSDK_UTILITY_H
