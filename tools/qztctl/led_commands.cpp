// Commands on an LED display board (the led_ operations of the device object).
#include "commands.h"

namespace qztctl {

using qzttools::Bytes;
using qzttools::toHex;

namespace {

// The commands call this after their argument checks, so a bad argument ends the command before
// begin() runs on the session. The reference belongs to the session, and callers use it at once
// without keeping it.
IVok& board(Context& ctx) {
    IVok& d = ctx.session->ledBoard();
    ctx.session->begin();
    return d;
}

// Turns the typed number into the hex text that the led_ operations take. The limit 9999 is the
// largest number that fits the four decimal digits of the command; led-free, led-welcome and
// led-goodbye share this check.
std::string freeLotsArg(const std::string& text) {
    return toHex(
        qzttools::encodeFreeLots(static_cast<int>(intArg(text, 0, 9999, "the free spaces"))));
}

void cmdLedProbe(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    // Here 1 means success, so the result is compared directly instead of going through expectOk
    // as the setters do.
    if (board(ctx).led_openDevice() != 1) {
        throw ctx.session->failure("the time request");
    }
    ctx.out.flag("passed", "Board answered", true);
}

void cmdLedReadTime(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    std::string r = board(ctx).led_readTime();
    // The reply string carries either data as hex or a one-character status. These two statuses
    // are sorted out before readData, since a single character is not a whole hex byte.
    if (r == "9" || r == "0") {
        throw ctx.session->failure("the time request");
    }
    Bytes b = readData(ctx, r, "the time request");
    qzttools::CivilTime t;
    // Bytes that arrive intact can still fail to form a date. That case ends with the general
    // failure code and shows the raw bytes, because the board did answer.
    if (!qzttools::decodeClock(b, t)) {
        throw Failure(kExitFailure, "the board's clock is not a valid date: " + toHex(b, true));
    }
    ctx.out.text("time", "Board clock", qzttools::formatDateTime(t));
}

void cmdLedSetTime(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // The time is worked out once and used for both the command and the output, so with "now" the
    // time printed is the one sent.
    qzttools::CivilTime t = timeArg(args[0], "the time");
    std::string hex = toHex(qzttools::encodeClock(t));
    ctx.session->expectOk(board(ctx).led_loadTime(hex.c_str()), "setting the board clock");
    ctx.out.text("time", "Board clock set to", qzttools::formatDateTime(t));
}

void cmdLedInit(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    ctx.session->expectOk(board(ctx).led_init(), "the board reset");
    ctx.out.say("The board was reset to its defaults.");
}

void cmdLedFree(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string lots = freeLotsArg(args[0]);
    ctx.session->expectOk(board(ctx).led_setFreeLot(lots.c_str()), "setting the free spaces");
    // Base 0 reads 0x10 as 16 and 010 as 8. The printed number matches the one sent as long as
    // intArg reads the text by the same rule.
    ctx.out.number("free", "Free spaces shown", std::stol(args[0], nullptr, 0));
}

void cmdLedPattern(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // Four bits, one per line of the display: 5 is 1 + 4, the title and the clock. Zero is
    // refused, so at least one line stays selected, and 15 fits the single byte sent.
    long mask = intArg(args[0], 1, 15, "the show pattern");
    std::string hex = toHex(Bytes{static_cast<uint8_t>(mask)});
    ctx.session->expectOk(board(ctx).led_setShowPattern(hex.c_str()), "setting the show pattern");
    ctx.out.number("pattern", "Show pattern", mask);
}

void cmdLedGetPattern(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    std::string r = board(ctx).led_getShowPattern();
    if (r == "9" || r == "0") {
        throw ctx.session->failure("reading the show pattern");
    }
    Bytes b = readData(ctx, r, "reading the show pattern");
    // The size must be checked before b[0] is read below, as an empty reply has no first byte.
    if (b.size() != 1) {
        throw Failure(kExitFailure, "unexpected show pattern: " + toHex(b));
    }
    ctx.out.number("pattern", "Show pattern", b[0]);
    std::string lines;
    // The position in this array is the bit number, so the order must stay in step with the MASK
    // values in the help text of led-pattern.
    static const char* const names[] = {"title", "free spaces", "clock", "message"};
    // For a pattern of 5, bits 0 and 2 are set and the text becomes "title, clock". Bits above 3
    // add no name here but still show in the number printed before.
    for (int bit = 0; bit < 4; ++bit) {
        if (b[0] & (1 << bit)) {
            lines += (lines.empty() ? "" : ", ") + std::string(names[bit]);
        }
    }
    ctx.out.text("lines", "Lines shown", lines);
}

void cmdLedSpeed(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    long speed = intArg(args[0], 1, 9, "the scroll speed");
    std::string hex = toHex(Bytes{static_cast<uint8_t>(speed)});
    ctx.session->expectOk(board(ctx).led_setScrollSpeed(hex.c_str()), "setting the scroll speed");
    ctx.out.number("speed", "Scroll speed", speed);
}

void cmdLedStyle(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // choiceArg yields the position in the list, and that position is the byte sent: static is 0,
    // scroll-left 1, scroll-up 2, flash 3. Reordering the list would change what the board is
    // told.
    size_t style =
        choiceArg(args[0], {"static", "scroll-left", "scroll-up", "flash"}, "the show style");
    std::string hex = toHex(Bytes{static_cast<uint8_t>(style)});
    ctx.session->expectOk(board(ctx).led_setShowStyle(hex.c_str()), "setting the show style");
    ctx.out.text("style", "Show style", args[0]);
}

// Common body of the title, standby and message commands. They differ in the operation, passed as
// a pointer to member, in the least number of bytes accepted and in the wording; the upper limit
// of 64 bytes is shared.
void textCommand(Context& ctx, const Args& args, std::string (IVok::*op)(const char*),
                 size_t minBytes, const std::string& what, const std::string& label) {
    expectCount(args, 1, 1);
    std::string hex = textArg(args[0], what, minBytes, 64);
    // The inner parentheses are required: a call binds tighter than .*, so without them op itself
    // would be called as a plain function.
    ctx.session->expectOk((board(ctx).*op)(hex.c_str()), "setting " + what);
    ctx.out.text("text", label, textShown(args[0]));
}

void cmdLedTitle(Context& ctx, const Args& args) {
    textCommand(ctx, args, &IVok::led_setTitle, 1, "the title", "Title");
}

void cmdLedStandby(Context& ctx, const Args& args) {
    // A minimum of 0 lets an empty text through, which the title and the message refuse.
    textCommand(ctx, args, &IVok::led_setStandbyMessage, 0, "the standby message",
                "Standby message");
}

void cmdLedMessage(Context& ctx, const Args& args) {
    textCommand(ctx, args, &IVok::led_showMessage, 1, "the message", "Message shown");
}

void cmdLedWelcome(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string lots = freeLotsArg(args[0]);
    ctx.session->expectOk(board(ctx).led_welcome(lots.c_str()), "the welcome");
    // This line is put together here from the argument, for example "Welcome, 25 free"; it is not
    // read back from the board.
    ctx.out.text("shown", "Board shows",
                 "Welcome, " + std::to_string(std::stol(args[0], nullptr, 0)) + " free");
}

void cmdLedGoodbye(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string lots = freeLotsArg(args[0]);
    ctx.session->expectOk(board(ctx).led_goodbye(lots.c_str()), "the goodbye");
    ctx.out.text("shown", "Board shows",
                 "Goodbye, " + std::to_string(std::stol(args[0], nullptr, 0)) + " free");
}

void cmdLedMaintenance(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    ctx.session->expectOk(board(ctx).led_mantanance(), "the maintenance notice");
    ctx.out.text("shown", "Board shows", "Out of service");
}

void cmdLedSetIp(Context& ctx, const Args& args) {
    expectCount(args, 4, 4);
    std::string devIp = ipArg(args[0], "the board address");
    long devPort = intArg(args[1], 0, 65535, "the board port");
    std::string hostIp = ipArg(args[2], "the host address");
    long hostPort = intArg(args[3], 0, 65535, "the host port");
    // The ports pass through a 16-bit short, so values above 32767 turn negative while keeping
    // their bits: 40000 becomes -25536. The output below uses the long values and therefore shows
    // the port as typed.
    ctx.session->expectOk(board(ctx).led_setIpAddress(devIp.c_str(), static_cast<short>(devPort),
                                                      hostIp.c_str(), static_cast<short>(hostPort)),
                          "setting the network addresses");
    ctx.out.text("device", "Board address", devIp + ":" + std::to_string(devPort));
    ctx.out.text("host", "Host address", hostIp + ":" + std::to_string(hostPort));
}

}  // namespace

const std::vector<Command>& ledCommands() {
    // Built on the first call and kept until the program ends. findCommand in main.cpp hands out
    // pointers to the entries, so the table must not change once built.
    static const std::vector<Command> commands = {
        {"led-probe", "", "check that the board answers (led_openDevice)",
         "Sends the time request; passes when the board answers with data.", cmdLedProbe},
        {"led-read-time", "", "read the board clock (led_readTime)", "LED command 0x31.",
         cmdLedReadTime},
        {"led-set-time", "now | \"YYYY-MM-DD hh:mm:ss\"", "set the board clock (led_loadTime)",
         "LED command 0x30 with the clock YY MM DD hh mm ss WW.", cmdLedSetTime},
        {"led-init", "", "reset the board (led_init)", "LED command 0x32.", cmdLedInit},
        {"led-free", "N", "show N free spaces (led_setFreeLot)",
         "LED command 0x33 with N (0-9999) as four BCD digits.", cmdLedFree},
        {"led-pattern", "MASK", "choose the lines shown (led_setShowPattern)",
         "LED command 0x34; MASK 1-15: 1 title, 2 free spaces, 4 clock, 8 message.", cmdLedPattern},
        {"led-get-pattern", "", "read the lines shown (led_getShowPattern)", "LED command 0x35.",
         cmdLedGetPattern},
        {"led-speed", "N", "set the scroll speed (led_setScrollSpeed)",
         "LED command 0x36; N 1 (slow) to 9 (fast).", cmdLedSpeed},
        {"led-style", "static|scroll-left|scroll-up|flash", "set the show style (led_setShowStyle)",
         "LED command 0x37 with 0 to 3.", cmdLedStyle},
        {"led-title", "TEXT", "set the title (led_setTitle)",
         "LED command 0x38; TEXT is 1 to 64 bytes (see led-message).", cmdLedTitle},
        {"led-standby", "TEXT", "set the standby message (led_setStandbyMessage)",
         "LED command 0x39; TEXT is 0 to 64 bytes (see led-message).", cmdLedStandby},
        {"led-welcome", "N", "show the welcome with N free spaces (led_welcome)",
         "LED command 0x40 with N as four BCD digits.", cmdLedWelcome},
        {"led-goodbye", "N", "show the goodbye with N free spaces (led_goodbye)",
         "LED command 0x41 with N as four BCD digits.", cmdLedGoodbye},
        {"led-maintenance", "", "show the out-of-service notice (led_mantanance)",
         "LED command 0x42.", cmdLedMaintenance},
        {"led-message", "TEXT", "show a message (led_showMessage)",
         "LED command 0x43.  TEXT is 1 to 64 bytes, sent as the bytes typed: UTF-8 on\n"
         "most systems, where a letter outside ASCII takes 2 to 4 bytes.  qztctl does\n"
         "not convert the text; for a board that expects another encoding (such as\n"
         "GB2312 for Chinese) give the bytes as hex: \"hex:C2FAB5C0\".",
         cmdLedMessage},
        {"led-set-ip", "BOARD-IP BOARD-PORT HOST-IP HOST-PORT",
         "set the board's network addresses (led_setIpAddress)",
         "LED command 0x01 with the four values as 12 bytes.", cmdLedSetIp},
    };
    return commands;
}

}  // namespace qztctl
