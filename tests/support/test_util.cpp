/*
 * Converts between hex text and bytes, and gives a test its own working folder for the lifetime of
 * a TempCwd. The logging helpers use relative paths, so they act on whichever folder is current,
 * normally the one a live TempCwd has entered.
 */
#include "support/test_util.h"

#include <qztsdk/Utility.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qzt_test {

Bytes hexBytes(const std::string& text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. For "A5", high becomes 10, then 10 *
    // 16 + 5 = 165 is stored. White space is skipped even inside a pair.
    int high = -1;
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c)))
            continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            fprintf(stderr, "bad hex literal: %s\n", text.c_str());
            abort();
        }
        int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (toupper(c) - 'A' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        fprintf(stderr, "odd hex literal: %s\n", text.c_str());
        abort();
    }
    return out;
}

std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TempCwd::TempCwd() {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
        m_previous = cwd;
    // mkdtemp replaces the X characters in place, so this has to be a writable array; the result
    // is copied into m_path before the array goes away.
    char pattern[] = "/tmp/qzt-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr || chdir(made) != 0) {
        throw std::runtime_error("cannot make a temporary working folder");
    }
    m_path = made;
}

TempCwd::~TempCwd() {
    // Step out first, so the process is not left standing in a deleted folder.
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) {
        // Nothing sensible to do; the folder is removed anyway.
    }
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(m_path, ignored);
}

void TempCwd::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(m_path + "/" + name, std::ios::binary) << content;
}

std::string TempCwd::readFile(const std::string& name) const {
    std::ifstream in(m_path + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempCwd::exists(const std::string& name) const {
    return std::filesystem::exists(m_path + "/" + name);
}

void enableLogging() {
    // The temporary stream closes at the end of this statement, so the setting is on disk before
    // the reload.
    std::ofstream("sdkconfig") << "log=1\n";
    Utility::reloadConfig();
}

std::vector<std::string> todaysLogLines() {
    std::ifstream in("qztsdklogs/" + Utility::getDateTimeStr("%Y-%m-%d") + ".log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace qzt_test
