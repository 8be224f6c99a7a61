// Commands that need no device: the fee calculator and the card cryptography.
#include <qztsdk/calmoney.h>
#include <qztsdk/endes.h>

#include <cctype>
#include <cstdio>

#include "../common/fee_quote.h"
#include "commands.h"
#include "tariff_commands.h"

namespace qztctl {

using qzttools::Bytes;
using qzttools::toHex;

namespace {

// Takes the first six of the bytes encodeClock returns as the entry argument of Softcal. Byte 6 is
// left out here, while exitTime keeps it, so the two results differ in length and cannot be
// swapped.
Bytes entryTime(const qzttools::CivilTime& t) {
    Bytes clock = qzttools::encodeClock(t);
    return Bytes(clock.begin(), clock.begin() + 6);
}

// Builds the seven-byte exit argument of Softcal: byte 6 of the encoded clock moves to the front
// and bytes 0 to 5 follow in their old order.
Bytes exitTime(const qzttools::CivilTime& t) {
    Bytes clock = qzttools::encodeClock(t);
    Bytes out{clock[6]};
    out.insert(out.end(), clock.begin(), clock.begin() + 6);
    return out;
}

// An amount of the calculator: 99 99 99 stands for "not payable" (an
// overflow of six digits, or input the calculator refused).
bool payable(const uint8_t* bcd) {
    // All three bytes must be 99 to match the marker, so 99 99 98 still passes this first test. A
    // negative result of bcdAmount also counts as not payable.
    return !(bcd[0] == 0x99 && bcd[1] == 0x99 && bcd[2] == 0x99) && qzttools::bcdAmount(bcd) >= 0;
}

// An amount as text, and in JSON as a number (null when not payable), with
// "<key>_bcd" the three bytes as they came.
void showAmount(Context& ctx, const std::string& key, const std::string& label, const uint8_t* bcd,
                bool isPayable) {
    // The caller passes the verdict in because the amount to pay depends on more than its own
    // three bytes: cmdFee combines it with the verdict of the quote.
    if (isPayable) {
        std::string money = qzttools::formatMoney(qzttools::bcdAmount(bcd));
        // The same string serves twice, as the unquoted JSON literal and as the text, so
        // formatMoney has to yield something that is valid as a JSON number.
        ctx.out.literal(key, label, money, money);
    } else {
        ctx.out.literal(key, label, "null",
                        "not payable (" + toHex(bcd, 3, true) +
                            ": the fee does not fit in six digits, or the input was refused)");
    }
}

// The free allowance of --free: "DAYS:HH:MM", a duration such as "1h",
// "90m" or "1d2h30m", or "all".  Returns the three BCD bytes of Softcal.
Bytes allowanceArg(const std::string& text, std::string& shown) {
    // The first byte A0 marks "all". It cannot collide with a day count, since days stop at 99,
    // which is 99 in BCD. cmdFee tests this byte again when it words the output.
    if (text == "all") {
        shown = "the whole stay";
        return Bytes{0xA0, 0x00, 0x00};
    }
    // Built before any parsing because every rejection below throws this same message.
    const std::string expected =
        "--free must be DAYS:HH:MM (e.g. 0:01:30), a duration such as 1h, 90m or 1d2h30m "
        "(at most 99 days 23 h 59 min), or all (got \"" +
        text + "\")";
    // Both notations are reduced to a total in minutes, so the range check and the encoding at the
    // end exist once.
    long minutes = 0;
    int d = 0, h = 0, m = 0, used = 0;
    // %n stores how many characters were read and is not counted in the result of 3. Comparing it
    // with the length rejects trailing text: "0:01:30x" reads 7 of 8 characters, drops to the unit
    // branch and fails there on the colon. %2d stops after two characters, so "100:00:00" does not
    // match either.
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d%n", &d, &h, &m, &used) == 3 &&
        static_cast<size_t>(used) == text.size()) {
        // %2d accepts a sign, so "-1:00:00" gets this far and the negative checks are needed. Days
        // need no upper check here because two characters cannot exceed 99.
        if (d < 0 || h < 0 || h > 23 || m < 0 || m > 59) {
            throw badArgument(expected);
        }
        // For example 1:02:30 gives (24 + 2) * 60 + 30 = 1590 minutes.
        minutes = (d * 24L + h) * 60 + m;
    } else {
        // Units d, h and m, each at most once and in this order.
        size_t at = 0;
        // units and factor run in parallel: the index found for a letter also selects its minutes.
        const char units[] = {'d', 'h', 'm'};
        const long factor[] = {1440, 60, 1};
        // Lowest index still allowed for the next unit. It only moves forward, which enforces the
        // order and rules out repeats.
        size_t nextUnit = 0;
        while (at < text.size()) {
            size_t digits = at;
            while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
                ++digits;
            }
            // Rejects a unit without digits, digits without a unit, and more than six digits. The
            // digit limit also keeps the sum in range: 999999 in all three units comes to
            // 1500998499 minutes, which still fits a 32-bit long.
            if (digits == at || digits == text.size() || digits - at > 6) {
                throw badArgument(expected);
            }
            long value = std::stol(text.substr(at, digits - at));
            // The search starts at nextUnit, not at 0. In "30m1h" the m sets nextUnit to 3, so the
            // h is never looked up and the text is refused.
            size_t unit = nextUnit;
            while (unit < 3 && units[unit] != text[digits]) {
                ++unit;
            }
            if (unit == 3) {
                throw badArgument(expected);
            }
            minutes += value * factor[unit];
            nextUnit = unit + 1;
            at = digits + 1;
        }
        // An empty text skips the loop without an error and would otherwise pass as an allowance
        // of zero.
        if (text.empty()) {
            throw badArgument(expected);
        }
    }
    // Splitting the total again carries large units over, as the unit notation has no limit per
    // unit: 1500m becomes 1 day, 1 h and 0 min.
    d = static_cast<int>(minutes / 1440);
    h = static_cast<int>(minutes / 60 % 24);
    m = static_cast<int>(minutes % 60);
    // Two BCD digits hold at most 99 days. The colon notation cannot exceed that, but the unit
    // notation can, as in 100d.
    if (d > 99) {
        throw badArgument(expected);
    }
    shown.clear();
    // Leaves out parts that are zero and puts a space between the others, so 90m is shown as "1 h
    // 30 min".
    auto part = [&](int v, const char* unit) {
        if (v != 0) {
            shown += (shown.empty() ? "" : " ") + std::to_string(v) + unit;
        }
    };
    part(d, d == 1 ? " day" : " days");
    part(h, " h");
    part(m, " min");
    // With all three parts zero nothing was appended. The allowance is still three bytes long, so
    // cmdFee treats it as given.
    if (shown.empty()) {
        shown = "0 min";
    }
    // One BCD byte each for days, hours and minutes: 1d2h30m gives 01 02 30.
    return Bytes{qzttools::toBcd(d), qzttools::toBcd(h), qzttools::toBcd(m)};
}

// Mode 3 reads a calendar table of working days and holidays behind the
// 32 bytes every mode reads.
size_t blockSize(long mode) {
    return mode == 3 ? 134 : 32;
}

// Validates everything first, then prices the stay with quoteFee, and with --free also runs
// Softcal. Without --free it returns early after showing the quote.
void cmdFee(Context& ctx, const Args& all) {
    // Runs on the unparsed arguments, before the option list and the count of four below could
    // reject them. A true result means the command has been handled.
    if (runFeeTool(ctx, all)) {
        return;
    }
    ParsedOptions o = parseOptions(all, {{"--free", true},
                                         {"--withdraw-free-period", false},
                                         {"--at-start", false},
                                         {"--move-entry", false},
                                         {"--grant-on-shortened", false}});
    const Args& args = o.positional;
    expectCount(args, 4, 4);
    const bool withdraw = o.has("--withdraw-free-period");
    // Packs the switches into the flag byte of Softcal: 1 for --at-start, 2 for --move-entry and 4
    // for --grant-on-shortened. The last two together give 6.
    int flag = (o.has("--at-start") ? 1 : 0) | (o.has("--move-entry") ? 2 : 0) |
               (o.has("--grant-on-shortened") ? 4 : 0);
    const std::string freeArg = o.value("--free");
    long mode = intArg(args[0], 1, 10, "the charging mode");
    Bytes block;
    if (args[1] == "sample") {
        if (mode != 1) {
            throw badArgument("the sample block is a mode 1 tariff (an hourly table); mode " +
                              std::to_string(mode) +
                              " reads its block differently and needs a "
                              "block of its own");
        }
        block = qzttools::sampleTariff();
    } else {
        // The size is passed as both minimum and maximum, so a block of another length is refused
        // instead of being filled up or cut.
        size_t size = blockSize(mode);
        qzttools::fromHex(
            hexArg(args[1], "the charging-parameter block of mode " + std::to_string(mode), size,
                   size),
            block);
    }
    block.resize(134, 0);  // the calculator may read up to 134 bytes
    qzttools::CivilTime in = timeArg(args[2], "the entry time");
    qzttools::CivilTime out = timeArg(args[3], "the exit time");
    // Only an exit before the entry is refused; equal times pass as a stay of zero length.
    if (qzttools::civilToSeconds(out) < qzttools::civilToSeconds(in)) {
        throw badArgument("the exit time " + qzttools::formatDateTime(out) +
                          " is before the entry time " + qzttools::formatDateTime(in));
    }
    // The mask 6 covers bits 2 and 4, so either of those switches conflicts with bit 1.
    if ((flag & 6) != 0 && (flag & 1) != 0) {
        throw badArgument(
            "--move-entry and --grant-on-shortened go with an allowance taken off "
            "the stay, not with --at-start");
    }
    if (!o.has("--free") && flag != 0) {
        throw badArgument("--at-start, --move-entry and --grant-on-shortened need --free");
    }
    std::string allowanceShown;
    Bytes allowance;
    // From here on an empty allowance means that --free was not given; allowanceArg returns three
    // bytes whenever it returns.
    if (o.has("--free")) {
        allowance = allowanceArg(freeArg, allowanceShown);
    }

    // Softcal takes the encoded clock bytes, whereas quoteFee below takes the civil times
    // themselves.
    Bytes entry = entryTime(in);
    Bytes exit = exitTime(out);
    ctx.out.number("mode", "Charging mode", mode);
    ctx.out.text("entry", "Entry", qzttools::formatDateTime(in));
    ctx.out.text("exit", "Exit", qzttools::formatDateTime(out));
    ctx.out.literal("free_period", "Free period of the tariff", withdraw ? "false" : "true",
                    withdraw ? "withdrawn (--withdraw-free-period): a short stay is charged"
                             : "granted: a stay within the tariff's free minutes costs nothing");
    // The same calculation as qztd's quote route (GET /api/v1/tariffs/{name}/quote).
    const qzttools::FeeQuote quote =
        qzttools::quoteFee(static_cast<int>(mode), block, in, out, withdraw);
    uint8_t pay[3] = {quote.bcd[0], quote.bcd[1], quote.bcd[2]};
    bool fits = quote.payable;
    // Without an allowance the quote is the final answer and Softcal is not called.
    if (allowance.empty()) {
        ctx.out.literal("payable", "", fits ? "true" : "false", "");
        showAmount(ctx, "fee", "Fee", pay, fits);
        ctx.out.text("fee_bcd", "Amount (BCD)", toHex(pay, 3));
        return;
    }
    uint8_t waived[3] = {};
    // The fourth argument is the inverse of the option: 1 grants the free period of the tariff and
    // 0 withdraws it. The last two arrays receive the amounts to pay and waived, so pay no longer
    // stands for the plain quote afterwards.
    Softcal(static_cast<uchar>(mode), block.data(), allowance.data(), withdraw ? 0 : 1,
            static_cast<uchar>(flag), entry.data(), exit.data(), pay, waived);
    fits = fits && payable(pay);
    // "all" covers the whole stay, so the wording about where the allowance applies is added only
    // for a limited one.
    ctx.out.text("allowance", "Free allowance",
                 allowance[0] == 0xA0 ? allowanceShown
                                      : allowanceShown + ((flag & 1) ? " at the start of the stay"
                                                                     : " taken off the stay"));
    ctx.out.literal("payable", "", fits ? "true" : "false", "");
    showAmount(ctx, "fee", "To pay", pay, fits);
    // The waived amount is judged by its own bytes, so it can be shown as a number or as null
    // independently of the amount to pay.
    showAmount(ctx, "waived", "Waived", waived, payable(waived));
    ctx.out.text("fee_bcd", "Amount to pay (BCD)", toHex(pay, 3));
}

// Parses the hex arguments into bytes and lets one of two library routines compute the MAC;
// --pad80 selects the routine and changes nothing else.
void cmdMac(Context& ctx, const Args& all) {
    ParsedOptions o = parseOptions(all, {{"--iv", true}, {"--pad80", false}});
    const Args& args = o.positional;
    std::string iv = hexArg(o.value("--iv", "00000000"), "the initial value of --iv", 4, 4);
    bool pad80 = o.has("--pad80");
    expectCount(args, 2, 2);
    Bytes key;
    Bytes data;
    Bytes mac;
    qzttools::fromHex(hexArg(args[0], "the MAC key", 16, 16), key);
    // The minimum of 0 permits an empty message; the maximum is 1048576 bytes.
    qzttools::fromHex(hexArg(args[1], "the data", 0, 1u << 20), data);
    // mac goes in holding the initial value and comes out holding the result, so it must be filled
    // before the call. That is also why --iv has to be exactly 4 bytes.
    qzttools::fromHex(iv, mac);
    if (pad80) {
        calmac_KWRDP(data.data(), static_cast<unsigned>(data.size()), key.data(), mac.data());
    } else {
        calmac(data.data(), static_cast<unsigned>(data.size()), key.data(), mac.data());
    }
    ctx.out.text("mac", "MAC", toHex(mac));
    ctx.out.text("padding", "Padding", pad80 ? "80 then zeros" : "zeros");
}

// Checks the lengths itself because tac receives bare pointers without any sizes.
void cmdTac(Context& ctx, const Args& args) {
    expectCount(args, 3, 3);
    // The key stays a hex string here, unlike in cmdMac and cmdDes, which convert theirs to bytes.
    std::string key = hexArg(args[0], "the TAC key", 16, 16);
    if (args[1].size() != 112) {
        throw badArgument("the TAC data must be exactly 112 characters (" +
                          std::to_string(args[1].size()) + " given)");
    }
    if (args[2].size() != 8) {
        throw badArgument("the card number must be exactly 8 characters (" +
                          std::to_string(args[2].size()) + " given)");
    }
    std::string data = args[1];
    std::string card = args[2];
    // Eight characters and a terminating zero; the array is cleared first because it is printed as
    // a C string.
    char result[9] = {};
    // Success is the value 1, so every other result is reported as a failure.
    if (tac(key.data(), data.data(), card.data(), result) != 1) {
        throw Failure(kExitFailure, "the TAC routine refused its input");
    }
    ctx.out.text("tac", "TAC", result);
}

// Handles exactly one block of 8 bytes. The key length selects the cipher and the first argument
// the direction.
void cmdDes(Context& ctx, const Args& args) {
    expectCount(args, 3, 3);
    // The result is the position in the list, so "encrypt" must stay first: the tests below
    // compare with 0.
    size_t direction = choiceArg(args[0], {"encrypt", "decrypt"}, "the direction");
    Bytes key;
    Bytes block;
    qzttools::fromHex(hexArg(args[1], "the key", 8, 16), key);
    // The range given to hexArg lets lengths between 8 and 16 through, such as 12 bytes, so these
    // are sorted out here.
    if (key.size() != 8 && key.size() != 16) {
        throw badArgument("the key must be 8 bytes (DES) or 16 bytes (triple DES)");
    }
    qzttools::fromHex(hexArg(args[2], "the block", 8, 8), block);
    uint8_t out[8] = {};
    // The argument orders differ: the single DES routines take the output last, the triple DES
    // ones take it before the key. Both are byte pointers, so the compiler would not notice a
    // mix-up.
    if (key.size() == 8) {
        (direction == 0 ? endes : undes)(block.data(), key.data(), out);
    } else {
        (direction == 0 ? triple_des : un_triple_des)(block.data(), out, key.data());
    }
    ctx.out.text("cipher", "Cipher", key.size() == 8 ? "DES" : "triple DES (two keys)");
    ctx.out.text("result", direction == 0 ? "Enciphered" : "Deciphered", toHex(out, 8));
}

}  // namespace

// The way to the handlers above, which have internal linkage. Each entry holds the name, the
// arguments, a summary, the help text and the function.
const std::vector<Command>& offlineCommands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Command> commands = {
        {"fee", "MODE BLOCK ENTRY EXIT [--free ALLOWANCE] [options]",
         "compute the fee of one stay (CalMoney, Softcal)",
         "MODE 1-10; BLOCK the charging-parameter block as hex: exactly 32 bytes, or\n"
         "exactly 134 for mode 3 (the 32 bytes and its calendar of extra working days\n"
         "and holidays); or \"sample\" with mode 1 (15 free minutes, 2.00 per started\n"
         "hour, 30.00 a day, at most 100.00).  ENTRY and EXIT \"YYYY-MM-DD hh:mm:ss\",\n"
         "the exit not before the entry.\n"
         "The fee is shown in currency units; \"not payable\" (exit code 0, JSON\n"
         "\"payable\": false and \"fee\": null) is the calculator's amount 99 99 99: the\n"
         "fee does not fit in six digits, or the calculator refused the input.\n"
         "Without --free the fee comes from CalMoney; with --free from Softcal:\n"
         "  --free ALLOWANCE         a free allowance: a duration such as 1h, 90m or\n"
         "                           1d2h30m, or DAYS:HH:MM (0:01:30 is 1 h 30 min)\n"
         "  --free all               the whole stay is free (the waived amount is shown)\n"
         "  --at-start               the allowance covers the start of the stay\n"
         "                           (default: it is taken off the stay)\n"
         "  --move-entry             shorten the stay by moving the entry later\n"
         "                           (default: by moving the exit earlier)\n"
         "  --grant-on-shortened     the shortened stay keeps the tariff's free period\n"
         "  --withdraw-free-period   charge without the tariff's free "
         "period\n" QZTCTL_FEE_TOOL_HELP,
         cmdFee},
        {"mac", "KEY DATA [--iv HEX] [--pad80]", "compute a 4-byte MAC (calmac, calmac_KWRDP)",
         "KEY: 16 bytes as hex; DATA: hex (\"\" for none); --iv: the 4-byte initial\n"
         "value (default 00000000); --pad80: pad with 80 00 .. (calmac_KWRDP) instead\n"
         "of zeros (calmac).",
         cmdMac},
        {"tac", "KEY DATA CARD", "compute a TAC (tac)",
         "KEY: 16 bytes as hex; DATA: exactly 112 characters; CARD: exactly 8\n"
         "characters.  DATA and CARD are taken as characters, not as hex.",
         cmdTac},
        {"des", "encrypt|decrypt KEY BLOCK", "DES or two-key triple DES of one block",
         "KEY: 8 bytes (DES: endes, undes) or 16 bytes (triple DES: triple_des,\n"
         "un_triple_des) as hex; BLOCK: 8 bytes as hex.",
         cmdDes},
    };
    return commands;
}

}  // namespace qztctl
