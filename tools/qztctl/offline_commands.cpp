// Commands that need no device: the fee calculator and the card cryptography.
#include <qztsdk/calmoney.h>
#include <qztsdk/endes.h>

#include "commands.h"
#include "tariff_commands.h"

namespace qztctl {

using qzttools::Bytes;
using qzttools::toHex;

namespace {

Bytes entryTime(const qzttools::CivilTime& t) {
    Bytes clock = qzttools::encodeClock(t);
    return Bytes(clock.begin(), clock.begin() + 6);
}

Bytes exitTime(const qzttools::CivilTime& t) {
    Bytes clock = qzttools::encodeClock(t);
    Bytes out{clock[6]};
    out.insert(out.end(), clock.begin(), clock.begin() + 6);
    return out;
}

std::string amountText(const uint8_t* bcd) {
    long v = qzttools::bcdAmount(bcd);
    if (v == 999999) {
        return "not payable (99 99 99)";
    }
    return v < 0 ? "invalid (" + toHex(bcd, 3) + ")" : qzttools::formatMoney(v);
}

void cmdFee(Context& ctx, const Args& all) {
    if (runFeeTool(ctx, all)) {
        return;
    }
    Args args;
    std::string freeArg;
    bool withdraw = false;
    int flag = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& a = all[i];
        if (a == "--free") {
            if (i + 1 >= all.size()) {
                throw badArgument("--free needs a value: DAYS:HH:MM or all");
            }
            freeArg = all[++i];
        } else if (a == "--withdraw-free-period") {
            withdraw = true;
        } else if (a == "--at-start") {
            flag |= 1;
        } else if (a == "--move-entry") {
            flag |= 2;
        } else if (a == "--grant-on-shortened") {
            flag |= 4;
        } else if (a.rfind("--", 0) == 0) {
            throw badArgument("unknown option " + a);
        } else {
            args.push_back(a);
        }
    }
    expectCount(args, 4, 4);
    long mode = intArg(args[0], 1, 10, "the charging mode");
    Bytes block;
    if (args[1] == "sample") {
        block = qzttools::sampleTariff();
    } else {
        qzttools::fromHex(hexArg(args[1], "the charging-parameter block", 32, 134), block);
    }
    block.resize(134, 0);  // mode 3 reads a calendar table behind the 32 bytes
    qzttools::CivilTime in = timeArg(args[2], "the entry time");
    qzttools::CivilTime out = timeArg(args[3], "the exit time");
    if ((flag & 6) != 0 && (flag & 1) != 0) {
        throw badArgument(
            "--move-entry and --grant-on-shortened go with an allowance taken off "
            "the stay, not with --at-start");
    }
    if (freeArg.empty() && flag != 0) {
        throw badArgument("--at-start, --move-entry and --grant-on-shortened need --free");
    }
    Bytes allowance;
    if (freeArg == "all") {
        allowance = Bytes{0xA0, 0x00, 0x00};
    } else if (!freeArg.empty()) {
        int d = 0, h = 0, m = 0, used = 0;
        if (std::sscanf(freeArg.c_str(), "%2d:%2d:%2d%n", &d, &h, &m, &used) != 3 ||
            static_cast<size_t>(used) != freeArg.size() || d < 0 || d > 99 || h < 0 || h > 23 ||
            m < 0 || m > 59) {
            throw badArgument("--free must be DAYS:HH:MM (days 0-99) or all (got \"" + freeArg +
                              "\")");
        }
        allowance = Bytes{qzttools::toBcd(d), qzttools::toBcd(h), qzttools::toBcd(m)};
    }

    Bytes entry = entryTime(in);
    Bytes exit = exitTime(out);
    ctx.out.number("mode", "Charging mode", mode);
    ctx.out.text("entry", "Entry", qzttools::formatDateTime(in));
    ctx.out.text("exit", "Exit", qzttools::formatDateTime(out));
    ctx.out.flag("free_period", "Free period of the tariff", !withdraw);
    uint8_t pay[3] = {};
    if (allowance.empty()) {
        CalMoney(static_cast<uchar>(mode), block.data(), withdraw ? 1 : 0, entry.data(),
                 exit.data(), pay);
        ctx.out.text("fee", "Fee", amountText(pay));
        ctx.out.text("fee_bcd", "Amount (BCD)", toHex(pay, 3));
        return;
    }
    uint8_t waived[3] = {};
    Softcal(static_cast<uchar>(mode), block.data(), allowance.data(), withdraw ? 0 : 1,
            static_cast<uchar>(flag), entry.data(), exit.data(), pay, waived);
    ctx.out.text("allowance", "Free allowance",
                 freeArg == "all" ? "whole stay"
                                  : freeArg + ((flag & 1) ? " at the start of the stay"
                                                          : " taken off the stay"));
    ctx.out.text("fee", "To pay", amountText(pay));
    ctx.out.text("waived", "Waived", amountText(waived));
    ctx.out.text("fee_bcd", "Amount to pay (BCD)", toHex(pay, 3));
}

void cmdMac(Context& ctx, const Args& all) {
    Args args;
    std::string iv = "00000000";
    bool pad80 = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "--iv") {
            if (i + 1 >= all.size()) {
                throw badArgument("--iv needs 8 hex digits");
            }
            iv = hexArg(all[++i], "the initial value", 4, 4);
        } else if (all[i] == "--pad80") {
            pad80 = true;
        } else {
            args.push_back(all[i]);
        }
    }
    expectCount(args, 2, 2);
    Bytes key;
    Bytes data;
    Bytes mac;
    qzttools::fromHex(hexArg(args[0], "the MAC key", 16, 16), key);
    qzttools::fromHex(hexArg(args[1], "the data", 0, 1u << 20), data);
    qzttools::fromHex(iv, mac);
    if (pad80) {
        calmac_KWRDP(data.data(), static_cast<unsigned>(data.size()), key.data(), mac.data());
    } else {
        calmac(data.data(), static_cast<unsigned>(data.size()), key.data(), mac.data());
    }
    ctx.out.text("mac", "MAC", toHex(mac));
    ctx.out.text("padding", "Padding", pad80 ? "80 then zeros" : "zeros");
}

void cmdTac(Context& ctx, const Args& args) {
    expectCount(args, 3, 3);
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
    char result[9] = {};
    if (tac(key.data(), data.data(), card.data(), result) != 1) {
        throw Failure(kExitFailure, "the TAC routine refused its input");
    }
    ctx.out.text("tac", "TAC", result);
}

void cmdDes(Context& ctx, const Args& args) {
    expectCount(args, 3, 3);
    size_t direction = choiceArg(args[0], {"encrypt", "decrypt"}, "the direction");
    Bytes key;
    Bytes block;
    qzttools::fromHex(hexArg(args[1], "the key", 8, 16), key);
    if (key.size() != 8 && key.size() != 16) {
        throw badArgument("the key must be 8 bytes (DES) or 16 bytes (triple DES)");
    }
    qzttools::fromHex(hexArg(args[2], "the block", 8, 8), block);
    uint8_t out[8] = {};
    if (key.size() == 8) {
        (direction == 0 ? endes : undes)(block.data(), key.data(), out);
    } else {
        (direction == 0 ? triple_des : un_triple_des)(block.data(), out, key.data());
    }
    ctx.out.text("cipher", "Cipher", key.size() == 8 ? "DES" : "triple DES (two keys)");
    ctx.out.text("result", direction == 0 ? "Enciphered" : "Deciphered", toHex(out, 8));
}

}  // namespace

const std::vector<Command>& offlineCommands() {
    static const std::vector<Command> commands = {
        {"fee", "MODE BLOCK ENTRY EXIT [--free DAYS:HH:MM|all] [options]",
         "compute the fee of one stay (CalMoney, Softcal)",
         "MODE 1-10; BLOCK the charging-parameter block as hex (32 bytes, 134 for mode 3)\n"
         "or \"sample\" (mode 1: 15 free minutes, 2.00 per started hour, 30.00 a day,\n"
         "at most 100.00); ENTRY and EXIT \"YYYY-MM-DD hh:mm:ss\".\n"
         "Without --free the fee comes from CalMoney; with --free from Softcal:\n"
         "  --free DAYS:HH:MM        a free allowance (e.g. 0:01:00 for one hour)\n"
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
