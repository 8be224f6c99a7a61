/*
 * Lists the tariff files of a folder, draws a tariff's fee over time as SVG and quotes the fee for
 * one stay. The plot and the quote first look the requested name up in a fresh listing of the
 * folder, then check the times, and only then compile the file and compute. Compiling and
 * computing happen under one process-wide mutex, because the calculator's state is global. Bad
 * input comes back as a failure Outcome, and the output argument is written only on success.
 */
#include "tariff_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "fee_chart.h"
#include "fee_quote.h"
#include "tariff.h"

namespace qztgw {

namespace {

constexpr size_t kMaxName = 64;
constexpr int kMaxHours = 24 * 31;
constexpr off_t kMaxFileBytes = 1 << 20;  // a tariff file is a few hundred bytes
const std::string kSuffix = ".toml";

// The fee calculator keeps its state in globals: one computation at a time.
std::mutex& calculatorMutex() {
    static std::mutex m;
    return m;
}

// Dots and slashes are not allowed, so a listed name joined to the folder cannot point outside it.
bool listableName(const std::string& name) {
    if (name.empty() || name.size() > kMaxName) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Whether `file` in the folder is a regular file itself, not a link to one
// (which could lead anywhere) nor a FIFO or device.
bool regularFileAt(int folder, const std::string& file) {
    // The name is looked up relative to the open directory, so the check stays with the folder
    // being listed even if its path is renamed meanwhile.
    struct stat info {};
    return fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The file's text, read only when it is a regular file (never through a
// link); false otherwise.
bool readRegularFile(const std::string& path, std::string& text) {
    // O_NOFOLLOW makes the open fail when the last path component is a link. O_NONBLOCK keeps the
    // open from hanging on a FIFO that has no writer; the type check below then rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // The check is made on the open descriptor, so the file examined is the one read, even if the
    // path is replaced after listing.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes;
    text.clear();
    char buffer[8192];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
        } else if (n == 0) {
            break;
        } else if (static_cast<off_t>(text.size()) + n > kMaxFileBytes) {
            // The size checked above can be outdated if the file grows while it is read, so the
            // limit is applied again to the bytes received.
            ok = false;
        } else {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// The tariff names of the folder (regular files only), sorted.
std::vector<std::string> tariffNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        // A file called just ".toml" is skipped, as its name would be empty; "car.toml" gives
        // "car".
        if (file.size() <= kSuffix.size() ||
            file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        std::string name = file.substr(0, file.size() - kSuffix.size());
        if (listableName(name) && regularFileAt(dirfd(dir), file)) {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir returns entries in no particular order; sorting keeps the list stable between
    // requests.
    std::sort(names.begin(), names.end());
    return names;
}

bool readHours(const std::string& text, int& hours) {
    // At most three digits reach std::stoi, so it can neither throw nor overflow. "000" and "745"
    // pass this test but fail the range check below, after `hours` has been written; callers use
    // it only on true.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    hours = std::stoi(text);
    return hours >= 1 && hours <= kMaxHours;
}

// Compiles the listed tariff `name`.  Errors name the file alone, never the
// folder it lies in.
qzttools::Tariff loadListed(const std::string& folder, const std::string& name) {
    // The callers hold calculatorMutex() here and keep it until they have finished computing with
    // the result. An unreadable file and a compile error both leave as exceptions.
    std::string text;
    if (!readRegularFile(folder + "/" + name + kSuffix, text)) {
        throw qzttools::TariffError("", name + kSuffix + ": cannot be read");
    }
    return qzttools::compileTariff(text, name + kSuffix);
}

}  // namespace

nlohmann::json tariffListJson(const std::string& folder) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& name : tariffNames(folder)) {
        nlohmann::json item = {{"name", name}};
        try {
            // The lock is taken anew for each tariff, so a long list does not hold up plots and
            // quotes until its end.
            std::lock_guard<std::mutex> lock(calculatorMutex());
            qzttools::Tariff tariff = loadListed(folder, name);
            item["mode"] = tariff.mode;
            item["explanation"] = qzttools::explainTariff(tariff);
        } catch (const std::exception& e) {
            // A tariff that fails to compile stays in the list with its error, so one bad file
            // does not hide the others.
            item["mode"] = nullptr;
            item["explanation"] = "";
            item["error"] = e.what();
        }
        list.push_back(item);
    }
    return {{"tariffs", list}};
}

Outcome tariffPlot(const std::string& folder, const std::string& name, const std::string& entry,
                   const std::string& until, std::string& svg) {
    const std::vector<std::string> names = tariffNames(folder);
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        return failure(404, "no tariff named " + name);
    }
    // Without an entry time the plot starts at the current local time.
    qzttools::CivilTime from = qzttools::localNow();
    if (!entry.empty() && !qzttools::parseDateTime(entry, from)) {
        return failure(400, "entry must be a time YYYY-MM-DDThh:mm:ss");
    }
    if (from.year < 2000 || from.year > 2098) {
        return failure(400, "entry must lie in the years 2000 to 2098");
    }
    // `until` is a length in hours, not a time of day; left empty, the plot covers one day.
    int hours = 24;
    if (!until.empty() && !readHours(until, hours)) {
        return failure(
            400, "until must be a whole number of hours from 1 to " + std::to_string(kMaxHours));
    }
    qzttools::FeeSeries series;
    series.label = *found;
    try {
        std::lock_guard<std::mutex> lock(calculatorMutex());
        // The listed name, never the request's text, makes the path.
        series.tariff = loadListed(folder, *found);
        // The series is asked for in minutes: the default 24 hours give 1440, the longest span of
        // 744 hours gives 44640.
        series.fees = qzttools::feeByMinute(series.tariff, from, hours * 60);
    } catch (const std::exception& e) {
        return failure(400, e.what());
    }
    // Drawing works on the finished series and happens after the lock is released.
    svg = qzttools::feePlotSvg({series}, from);
    return Outcome{};
}

Outcome tariffQuote(const std::string& folder, const std::string& name, const std::string& entry,
                    const std::string& exit, nlohmann::json& quote) {
    const std::vector<std::string> names = tariffNames(folder);
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        return failure(404, "no tariff named " + name);
    }
    qzttools::CivilTime in;
    qzttools::CivilTime out;
    // Unlike the plot, a quote has no default times: an entry or exit that does not parse is an
    // error.
    if (!qzttools::parseDateTime(entry, in) || !qzttools::parseDateTime(exit, out)) {
        return failure(400, "entry and exit must be times YYYY-MM-DDThh:mm:ss");
    }
    if (in.year < 2000 || in.year > 2098 || out.year < 2000 || out.year > 2098) {
        return failure(400, "entry and exit must lie in the years 2000 to 2098");
    }
    // Equal times pass, so a stay of zero seconds is quoted as well.
    if (qzttools::civilToSeconds(out) < qzttools::civilToSeconds(in)) {
        return failure(400, "the exit " + qzttools::formatDateTime(out) + " is before the entry " +
                                qzttools::formatDateTime(in));
    }
    // Both are declared outside the try block because the answer is built from them after the lock
    // is released.
    qzttools::Tariff tariff;
    qzttools::FeeQuote fee;
    try {
        std::lock_guard<std::mutex> lock(calculatorMutex());
        tariff = loadListed(folder, *found);
        // A payable fee of 1250 hundredths becomes 12.5 in the answer's "fee"; one that is not
        // payable becomes null there, with "not payable" as its text.
        fee = qzttools::quoteFee(tariff.mode, tariff.block, in, out);
    } catch (const std::exception& e) {
        return failure(400, e.what());
    }
    // The keys and values of `qztctl fee --json` (fee in currency units).
    quote = {{"command", "fee"},
             {"ok", true},
             {"tariff", *found},
             {"mode", tariff.mode},
             {"entry", qzttools::formatDateTime(in)},
             {"exit", qzttools::formatDateTime(out)},
             {"free_period", true},
             {"payable", fee.payable},
             {"fee", fee.payable ? nlohmann::json(static_cast<double>(fee.hundredths) / 100.0)
                                 : nlohmann::json()},
             {"fee_text", fee.payable ? qzttools::formatMoney(fee.hundredths) : "not payable"},
             {"fee_bcd", qzttools::toHex(fee.bcd, 3)}};
    return Outcome{};
}

}  // namespace qztgw
