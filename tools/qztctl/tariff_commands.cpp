/*
 * Turns tariff files into hex blocks, plain words, fee tables and SVG plots. tariffCommands()
 * describes the tariff command and runFeeTool() serves `fee table` and `fee plot`; both drop the
 * first word and pass the rest on. The fee tools share one path: splitOptions() sorts words from
 * options, stayRange() fixes entry and length, loadTariff() compiles the file, and feeByMinute()
 * gives the fees to print or draw. Bad arguments are thrown before anything is given to ctx.out.
 */
#include "tariff_commands.h"

#include <algorithm>
#include <fstream>

#include "../common/fee_chart.h"
#include "../common/tariff.h"

namespace qztctl {

using qzttools::Bytes;
using qzttools::Tariff;

namespace {

// A tariff file that does not compile is a bad argument: exit 2, and nothing
// on stdout.
Tariff loadTariff(const std::string& path) {
    try {
        return qzttools::loadTariffFile(path);
    } catch (const qzttools::TariffError& e) {
        // The path goes in front only when the message does not begin with it already, so the user
        // sees it once at the start.
        std::string message = e.what();
        if (message.rfind(path, 0) != 0) {
            message = path + ": " + message;
        }
        throw badArgument(message);
    }
}

// Options of the form --name VALUE among `all`; the other words are returned.
struct Options {
    Args words;
    // In the order given; splitOptions() lets each name in only once, so get() has one possible
    // answer.
    std::vector<std::pair<std::string, std::string>> values;
    bool withdraw = false;

    // Gives null when the option was not given. The pointer leads into values, so it holds only
    // while this object lives and values does not change.
    const std::string* get(const std::string& name) const {
        for (const auto& v : values) {
            if (v.first == name) {
                return &v.second;
            }
        }
        return nullptr;
    }
};

// `names` holds the options that take a value, dashes included; `withdrawFlag` says whether the
// command accepts --withdraw-free-period.
Options splitOptions(const Args& all, const std::vector<std::string>& names, bool withdrawFlag) {
    Options o;
    for (size_t i = 0; i < all.size(); ++i) {
        // "--name=value" is "--name value".
        std::string a = all[i];
        size_t eq = a.find('=');
        // Only a word starting with "--" is split, so a file called a=b.toml stays a word. The
        // first '=' counts: "--svg=a=b.svg" gives "--svg" and "a=b.svg".
        const bool inlineValue = a.rfind("--", 0) == 0 && eq != std::string::npos;
        std::string value = inlineValue ? a.substr(eq + 1) : "";
        if (inlineValue) {
            a.resize(eq);
        }
        // The flag takes no value: "--withdraw-free-period=1" falls through to the unknown option
        // error below.
        if (withdrawFlag && a == "--withdraw-free-period" && !inlineValue) {
            o.withdraw = true;
        } else if (std::find(names.begin(), names.end(), a) != names.end()) {
            if (!inlineValue && i + 1 >= all.size()) {
                throw badArgument(a + " needs a value");
            }
            if (o.get(a) != nullptr) {
                throw badArgument(a + " is given twice");
            }
            // Without an inline value the next word is consumed whatever it looks like, which lets
            // "--svg -" through; ++i keeps the loop from reading it again.
            o.values.emplace_back(a, inlineValue ? value : all[++i]);
        } else if (a.size() > 2 && a.rfind("--", 0) == 0) {
            throw badArgument("unknown option " + a);
        } else {
            o.words.push_back(a);
        }
    }
    return o;
}

void cmdTariffCompile(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    Tariff t = loadTariff(args[0]);
    ctx.out.text("block", "", qzttools::toHex(t.block));
}

// The mode has to come from the user because the expected block size and the meaning of its bytes
// depend on it.
void cmdTariffShow(Context& ctx, const Args& all) {
    Options o = splitOptions(all, {"--mode"}, false);
    expectCount(o.words, 1, 1);
    if (o.get("--mode") == nullptr) {
        throw badArgument("--mode N is needed (the charging mode of the block, 1 to 10)");
    }
    int mode = static_cast<int>(intArg(*o.get("--mode"), 1, 10, "--mode"));
    size_t size = qzttools::tariffBlockSize(mode);
    Bytes block;
    qzttools::fromHex(hexArg(o.words[0], "the charging-parameter block", size, size), block);
    std::string text = qzttools::showTariff(mode, block);
    text.pop_back();  // the output adds the last newline
    ctx.out.text("toml", "", text);
}

void cmdTariffExplain(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string text = qzttools::explainTariff(loadTariff(args[0]));
    // Drops the final newline as cmdTariffShow() does; pop_back() needs a text that is not empty.
    text.pop_back();
    ctx.out.text("explanation", "", text);
}

// The stay both fee tools calculate, one day long unless --until changes it.
struct StayRange {
    qzttools::CivilTime entry;
    int minutes = 24 * 60;
    bool withdraw = false;
};

StayRange stayRange(const Options& o) {
    StayRange r;
    // Without --entry (or with "now") the stay starts now, as in the API.
    const std::string* entry = o.get("--entry");
    r.entry =
        entry == nullptr || *entry == "now" ? qzttools::localNow() : timeArg(*entry, "--entry");
    // Checked for the current time too. The longest stay is 31 days, so one entered in December
    // 2098 still ends within 2099, before the two digits wrap.
    if (r.entry.year < 2000 || r.entry.year > 2098) {
        throw badArgument(
            "--entry must lie in the years 2000 to 2098 (the calculator keeps two "
            "digits of the year)");
    }
    if (const std::string* until = o.get("--until")) {
        // Hours become minutes here: --until 2 gives 120, the limit of 744 hours gives 44640.
        r.minutes = static_cast<int>(intArg(*until, 1, 24 * 31, "--until (hours)")) * 60;
    }
    r.withdraw = o.withdraw;
    return r;
}

void feeTable(Context& ctx, const Args& all) {
    Options o = splitOptions(all, {"--entry", "--until", "--step"}, true);
    expectCount(o.words, 1, 1);
    StayRange r = stayRange(o);
    int step = 15;
    if (const std::string* s = o.get("--step")) {
        // A step of at least 1 keeps the loop below moving forward.
        step = static_cast<int>(intArg(*s, 1, 24 * 60, "--step (minutes)"));
    }
    Tariff t = loadTariff(o.words[0]);
    std::vector<long> fees = qzttools::feeByMinute(t, r.entry, r.minutes, r.withdraw);
    std::string csv = "minutes,fee";
    // Both ends count, so fees must reach index r.minutes: the defaults print 97 rows, 0 to 1440.
    // A step that does not divide the stay ends early: one hour by 25 gives 0, 25 and 50.
    for (int m = 0; m <= r.minutes; m += step) {
        long v = fees[static_cast<size_t>(m)];
        // A negative fee marks an overflow. The newline stands before each row, so the text ends
        // without one.
        csv += "\n" + std::to_string(m) + "," + (v < 0 ? "overflow" : qzttools::formatMoney(v));
    }
    ctx.out.text("csv", "", csv);
}

void feePlot(Context& ctx, const Args& all) {
    Options o = splitOptions(all, {"--entry", "--until", "--svg"}, true);
    if (o.words.empty()) {
        throw badArgument("at least one tariff file is needed");
    }
    if (o.words.size() > 6) {
        throw badArgument("at most 6 tariff files fit in one plot");
    }
    if (o.get("--svg") == nullptr) {
        throw badArgument("--svg OUT.svg is needed (the file to write, - for stdout)");
    }
    // Read once for all files, so with "now" every curve starts at the same moment and the curves
    // can be compared.
    StayRange r = stayRange(o);
    std::vector<qzttools::FeeSeries> series;
    for (const std::string& path : o.words) {
        qzttools::FeeSeries s;
        s.tariff = loadTariff(path);
        // The file and its folder: case folders all hold a "tariff.toml".
        size_t cut = path.find_last_of('/');
        // "cases/a/tariff.toml" is labelled "a/tariff.toml"; with fewer than two slashes the whole
        // path stays. The test for 0 keeps cut - 1 from wrapping round for "/tariff.toml".
        cut = cut == std::string::npos || cut == 0 ? std::string::npos
                                                   : path.find_last_of('/', cut - 1);
        s.label = cut == std::string::npos ? path : path.substr(cut + 1);
        s.fees = qzttools::feeByMinute(s.tariff, r.entry, r.minutes, r.withdraw);
        series.push_back(std::move(s));
    }
    std::string svg = qzttools::feePlotSvg(series, r.entry);
    const std::string& out = *o.get("--svg");
    if (out == "-") {
        // The picture alone on stdout (with --json, as "svg"), for a pipe.
        if (!svg.empty() && svg.back() == '\n') {
            svg.pop_back();
        }
        ctx.out.text("svg", "", svg);
        return;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << svg;
    // Closing flushes the buffer, so the test below sees late write errors as well as a file that
    // never opened.
    file.close();
    if (!file) {
        throw Failure(kExitFailure, out + ": cannot be written");
    }
    ctx.out.text("svg", "Plot", out);
    ctx.out.number("tariffs", "Tariffs", static_cast<long>(series.size()));
}

}  // namespace

// Only the first word is judged here; a bad argument after it leaves as an exception, not as
// false.
bool runFeeTool(Context& ctx, const Args& args) {
    if (args.empty() || (args[0] != "table" && args[0] != "plot")) {
        return false;
    }
    Args rest(args.begin() + 1, args.end());
    (args[0] == "table" ? feeTable : feePlot)(ctx, rest);
    return true;
}

const std::vector<Command>& tariffCommands() {
    static const std::vector<Command> commands = {
        {"tariff", "compile FILE | show --mode N BLOCK | explain FILE",
         "tariff files: compile to a block, show a block as a file, explain in words",
         "compile FILE        print the charging-parameter block of the tariff file as hex\n"
         "                    (32 bytes, 134 for mode 3); an error names the field and\n"
         "                    its allowed values, prints nothing and exits 2.\n"
         "show --mode N BLOCK print the tariff file of a block given as hex; compiling it\n"
         "                    gives the block back (bytes the mode does not read as 0).\n"
         "explain FILE        print the tariff in plain words.\n"
         "docs/fee.md describes the fields of every mode.",
         [](Context& ctx, const Args& args) {
             // Must come before args[0] is read.
             if (args.empty()) {
                 throw badArgument("compile, show or explain is needed");
             }
             // The result is a position in this list, so its order must match the choice of
             // function below.
             size_t which = choiceArg(args[0], {"compile", "show", "explain"}, "the action");
             Args rest(args.begin() + 1, args.end());
             (which == 0   ? cmdTariffCompile
              : which == 1 ? cmdTariffShow
                           : cmdTariffExplain)(ctx, rest);
         }},
    };
    return commands;
}

}  // namespace qztctl
