#include "args.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace qztctl {

void expectCount(const Args& args, size_t min, size_t max) {
    if (args.size() < min) {
        throw badArgument("missing argument");
    }
    if (args.size() > max) {
        throw badArgument("too many arguments (unexpected \"" + args[max] + "\")");
    }
}

long intArg(const std::string& text, long lo, long hi, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    long v = std::strtol(text.c_str(), &end, base);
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
    return qzttools::toHex(bytes);
}

std::string cardArg(const std::string& text) {
    return hexArg(text, "card number", 4, 4);
}

std::string textArg(const std::string& text, const std::string& what, size_t minBytes,
                    size_t maxBytes) {
    if (text.rfind("hex:", 0) == 0) {
        return hexArg(text.substr(4), what, minBytes, maxBytes);
    }
    if (text.size() < minBytes || text.size() > maxBytes) {
        throw badArgument(what + " must be " + std::to_string(minBytes) + " to " +
                          std::to_string(maxBytes) + " characters");
    }
    return qzttools::toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string ipArg(const std::string& text, const std::string& what) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        throw badArgument(what + " must be a dotted-quad IPv4 address (got \"" + text + "\")");
    }
    return text;
}

qzttools::CivilTime timeArg(const std::string& text, const std::string& what) {
    if (text == "now") {
        return qzttools::localNow();
    }
    qzttools::CivilTime t;
    if (!qzttools::parseDateTime(text, t) || t.year < 2000 || t.year > 2099) {
        throw badArgument(what +
                          " must be \"now\" or a date and time \"YYYY-MM-DD hh:mm:ss\" "
                          "from 2000 to 2099 (got \"" +
                          text + "\")");
    }
    return t;
}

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
