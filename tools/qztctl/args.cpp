/*
 * Checks the words of a command line and turns them into values in the form the commands use. A
 * command either bounds its plain words with expectCount or splits options from positional words
 * with parseOptions, then passes single words to the *Arg functions. Bad input leaves these as an
 * exception made by badArgument, whose text names the argument and mostly quotes what was typed.
 * For a missing word expectCount records its index, which missingArgument can look up among the
 * required words of a usage line.
 */
#include "args.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qztctl {

// A lone "-" and negative numbers such as "-5" count as plain words, while "--" counts as an
// option. The cast is needed because isalpha is undefined for negative char values.
bool looksLikeOption(const std::string& a) {
    return a.size() > 1 && a[0] == '-' &&
           (a[1] == '-' || std::isalpha(static_cast<unsigned char>(a[1])) != 0);
}

// Options are refused before the words are counted, so a mistyped option is named instead of being
// reported as one argument too many.
void expectCount(const Args& args, size_t min, size_t max) {
    for (const auto& a : args) {
        if (looksLikeOption(a)) {
            throw badArgument("unknown option " + a.substr(0, a.find('=')));
        }
    }
    if (args.size() < min) {
        Failure f = badArgument("missing argument");
        // The index of the first absent word: with one argument given and two needed it is 1, the
        // second required word.
        f.missingIndex = static_cast<int>(args.size());
        throw f;
    }
    if (args.size() > max) {
        throw badArgument("too many arguments (unexpected \"" + args[max] + "\")");
    }
}

// For the usage text `card | all [--force] "two words"` the result is `card | all` and `"two
// words"`. Quotes and brackets stay in the words, which lets the last loop recognise optional
// parts by their first character.
std::vector<std::string> requiredWords(const std::string& usage) {
    // Words are separated by blanks outside quotes and brackets; "a | b" is
    // one word with its alternatives.
    std::vector<std::string> words;
    std::string word;
    int depth = 0;
    bool quoted = false;
    bool joinNext = false;
    auto finish = [&]() {
        if (word.empty()) {
            return;
        }
        // A bar is attached to the word before it and `joinNext` makes the next word follow it
        // there, so alternatives count as one argument and the indexes stay right.
        if (word == "|" && !words.empty()) {
            words.back() += " |";
            joinNext = true;
        } else if (joinNext) {
            words.back() += " " + word;
            joinNext = false;
        } else {
            words.push_back(word);
        }
        word.clear();
    };
    for (char c : usage) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '[') {
            ++depth;
        } else if (!quoted && c == ']' && depth > 0) {
            --depth;
        }
        if (c == ' ' && !quoted && depth == 0) {
            finish();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it and would be lost without this call.
    finish();
    std::vector<std::string> required;
    for (const auto& w : words) {
        if (w[0] != '[' && w.rfind("--", 0) != 0) {
            required.push_back(w);
        }
    }
    return required;
}

std::string missingArgument(const std::string& usage, size_t index) {
    std::vector<std::string> words = requiredWords(usage);
    if (index < words.size()) {
        return "missing argument " + words[index];
    }
    return "missing argument";
}

bool ParsedOptions::has(const std::string& name) const {
    for (const auto& g : given) {
        if (g.first == name) {
            return true;
        }
    }
    return false;
}

// The last occurrence wins, so "--x=1 --x=2" gives "2". A flag is stored with an empty value,
// which is returned in place of the fallback; use has() to test for flags.
std::string ParsedOptions::value(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    for (const auto& g : given) {
        if (g.first == name) {
            v = g.second;
        }
    }
    return v;
}

// Positional words and options may be mixed, and both keep their order. After "--" each remaining
// word is positional, even one that starts with a dash.
ParsedOptions parseOptions(const Args& args, const std::vector<OptionSpec>& rules) {
    ParsedOptions parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || !looksLikeOption(a)) {
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const OptionSpec* rule = nullptr;
        for (const auto& s : rules) {
            if (name == s.name) {
                rule = &s;
            }
        }
        if (rule == nullptr) {
            throw badArgument("unknown option " + name);
        }
        if (!rule->takesValue) {
            if (eq != std::string::npos) {
                throw badArgument("option " + name + " takes no value");
            }
            parsed.given.emplace_back(name, "");
        } else if (eq != std::string::npos) {
            parsed.given.emplace_back(name, a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            // Takes the next word whatever it looks like, so a value may begin with a dash. The
            // increment keeps the loop from handling that word again.
            parsed.given.emplace_back(name, args[++i]);
        } else {
            throw badArgument("option " + name + " needs a value");
        }
    }
    return parsed;
}

long intArg(const std::string& text, long lo, long hi, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    // The base is chosen here because base 0 would make strtol read a leading zero as octal. So
    // "010" is 10 and "0x10" is 16.
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    long v = std::strtol(text.c_str(), &end, base);
    // Empty text needs its own test, since strtol then stops at the terminator and looks
    // successful. errno catches numbers too large for a long, which strtol clamps to its limits.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        throw badArgument(what + " must be a number from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + " (got \"" + text + "\")");
    }
    return v;
}

std::string hexArg(const std::string& text, const std::string& what, size_t minBytes,
                   size_t maxBytes) {
    qzttools::Bytes bytes;
    if (!qzttools::fromHex(text, bytes)) {
        throw badArgument(what + " must be hex digits, two per byte (got \"" + text + "\")");
    }
    if (bytes.size() < minBytes || bytes.size() > maxBytes) {
        std::string size = minBytes == maxBytes
                               ? std::to_string(minBytes)
                               : std::to_string(minBytes) + " to " + std::to_string(maxBytes);
        throw badArgument(what + " must be " + size + " bytes (" + std::to_string(bytes.size()) +
                          " given)");
    }
    // Encoding the parsed bytes again gives callers one uniform spelling, however the digits were
    // typed.
    return qzttools::toHex(bytes);
}

std::string cardArg(const std::string& text) {
    return hexArg(text, "card number", 4, 4);
}

// Both forms end as hex, so "AB" and "hex:4142" stand for the same two bytes. Text that itself
// begins with "hex:" can only be given in the hex form.
std::string textArg(const std::string& text, const std::string& what, size_t minBytes,
                    size_t maxBytes) {
    if (text.rfind("hex:", 0) == 0) {
        return hexArg(text.substr(4), what, minBytes, maxBytes);
    }
    if (text.size() < minBytes || text.size() > maxBytes) {
        // The limit is the board's, in bytes; a letter outside ASCII takes
        // two to four bytes of UTF-8.
        throw badArgument(what + " must be " + std::to_string(minBytes) + " to " +
                          std::to_string(maxBytes) + " bytes (" + std::to_string(text.size()) +
                          " given; the text is sent as the bytes typed, UTF-8 on most systems; "
                          "\"hex:...\" sends other bytes)");
    }
    return qzttools::toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Expects text that textArg has accepted, because the result of fromHex is not checked here.
std::string textShown(const std::string& text) {
    if (text.rfind("hex:", 0) == 0) {
        qzttools::Bytes bytes;
        qzttools::fromHex(text.substr(4), bytes);
        return qzttools::toHex(bytes, true) + " (" + std::to_string(bytes.size()) +
               " bytes given as hex)";
    }
    return text + " (" + std::to_string(text.size()) + " bytes, sent as typed)";
}

std::string passwordArg(const std::string& text) {
    if (text.size() != 12 || !qzttools::isHex(text)) {
        throw badArgument("the password must be 12 hex digits (got \"" + text + "\", " +
                          std::to_string(text.size()) + " characters)");
    }
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// inet_pton serves only as the test and demands all four parts; the text is returned as typed.
std::string ipArg(const std::string& text, const std::string& what) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        throw badArgument(what + " must be a dotted-quad IPv4 address (got \"" + text + "\")");
    }
    return text;
}

namespace {

// The month must be 1 to 12 because it indexes the table. The year 2000 is a leap year through the
// rule for 400.
int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

}  // namespace

qzttools::CivilTime timeArg(const std::string& text, const std::string& what) {
    if (text == "now") {
        return qzttools::localNow();
    }
    // The form first, then each field, so that the message names what is
    // wrong: the form, the year range of the two-digit BCD clock, or a date
    // that does not exist.
    qzttools::CivilTime t;
    char sep = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted among the 7 conversions.
    // Comparing it with the length refuses trailing text, which sscanf alone would ignore.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &t.year, &t.month, &t.day, &sep,
                    &t.hour, &t.minute, &t.second, &used) != 7 ||
        (sep != ' ' && sep != 'T') || static_cast<size_t>(used) != text.size()) {
        throw badArgument(what +
                          " must be \"now\" or a date and time \"YYYY-MM-DD hh:mm:ss\" (got \"" +
                          text + "\")");
    }
    if (t.year < 2000 || t.year > 2099) {
        throw badArgument(what +
                          " must be in the years 2000 to 2099, which the clock's two year "
                          "digits can hold (got \"" +
                          text + "\")");
    }
    // Must come before the day test, which uses the month as an index both in daysInMonth and in
    // the month names.
    if (t.month < 1 || t.month > 12) {
        throw badArgument(what + ": there is no month " + std::to_string(t.month) + " (got \"" +
                          text + "\")");
    }
    if (t.day < 1 || t.day > daysInMonth(t.year, t.month)) {
        throw badArgument(what + ": the date " + text.substr(0, 10) + " does not exist (" +
                          kMonthNames[t.month - 1] + " " + std::to_string(t.year) + " has " +
                          std::to_string(daysInMonth(t.year, t.month)) + " days)");
    }
    // The tests for negative values are needed because %2d also accepts a sign, as in "-1".
    if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.hour < 0 || t.minute < 0 ||
        t.second < 0) {
        throw badArgument(what + ": the time of day must be 00:00:00 to 23:59:59 (got \"" + text +
                          "\")");
    }
    return t;
}

// Returns the position in `choices`, so callers depend on the order of that list. The names
// gathered along the way are complete only when nothing matched, which is when the message needs
// them.
size_t choiceArg(const std::string& text, const std::vector<std::string>& choices,
                 const std::string& what) {
    std::string list;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == text) {
            return i;
        }
        list += (i ? ", " : "") + choices[i];
    }
    throw badArgument(what + " must be one of " + list + " (got \"" + text + "\")");
}

}  // namespace qztctl
