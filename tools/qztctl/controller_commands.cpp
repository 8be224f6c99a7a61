// Commands on a parking controller: the plain QZT_Park_ calls and the other
// controller operations of the device object.
#include <qztsdk/VokDll.h>

#include <cstdio>

#include "../common/render.h"
#include "commands.h"

namespace qztctl {

using qzttools::Bytes;
using qzttools::toHex;

Bytes readData(Context& ctx, const std::string& result, const std::string& what) {
    if (result.size() == 1) {
        throw ctx.session->failure(what, result);
    }
    Bytes bytes;
    if (!qzttools::fromHex(result, bytes)) {
        throw Failure(kExitFailure, "unexpected answer to " + what + ": \"" + result + "\"");
    }
    return bytes;
}

void showRecord(Context& ctx, const Bytes& bytes) {
    qzttools::PassRecord r;
    if (!qzttools::decodeRecord(bytes, r)) {
        ctx.out.text("raw", "Record (undecoded)", toHex(bytes));
        return;
    }
    // The same rendering as qztd's API, CSV export and dashboard.
    for (const auto& f : qzttools::passRecordFields()) {
        const qzttools::RawValue raw = qzttools::decodeValue(f.kind, f.offset, f.length, bytes);
        const std::string shown = qzttools::renderValue(f.kind, f.length, f.presentation, raw);
        if (f.presentation.labels.empty() && f.presentation.scale == 0 &&
            f.presentation.format == qzttools::NumberFormat::Decimal &&
            f.kind != qzttools::FieldKind::BcdTime) {
            ctx.out.literal(f.name, f.label, shown, shown);  // a plain number
        } else {
            ctx.out.text(f.name, f.label, shown);
        }
    }
    ctx.out.text("raw", "Raw", toHex(bytes));
}

namespace {

// Indexed by the weekday number less one, with the week starting on Monday: 1 gives Monday and 7
// gives Sunday. The order must match the numbering of weekdayOf.
const char* const kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};

// Used for the operations that are methods of the device object. The object is fetched first and
// begin() is called after it, so begin() stands directly before the operation the caller runs on
// the returned reference. Calling this again for a second operation calls begin() again.
IVok& dev(Context& ctx) {
    IVok& d = ctx.session->controllerObject();
    ctx.session->begin();
    return d;
}

// The counterpart of dev() for the exported QZT_Park_ functions, which take a number instead of an
// object. It keeps the same order: obtain the handle, then begin(), then the caller's one device
// call. Handlers call it after their argument checks, so a usage error never gets this far.
long handle(Context& ctx) {
    long h = ctx.session->controller();
    ctx.session->begin();
    return h;
}

void ok(Context& ctx, const std::string& sentence) {
    ctx.out.say(sentence);
}

// Gives 14 hex digits, two for each of the seven clock bytes, with the weekday as the last pair.
// 2024-05-06 07:08:09 starts with 240506070809. Setting the clock sends all 14 digits, while the
// fee query cuts off the weekday.
std::string bcdClockHex(const qzttools::CivilTime& t) {
    return toHex(qzttools::encodeClock(t));
}

// Decoding comes before the first output line, so a bad clock ends the command with the bytes in
// the message and no half-printed result. `what` names the source of the clock in that message.
void showClock(Context& ctx, const Bytes& bytes, const std::string& what) {
    qzttools::CivilTime t;
    if (!qzttools::decodeClock(bytes, t)) {
        throw Failure(kExitFailure,
                      "the clock read by " + what + " is not a valid date: " + toHex(bytes, true));
    }
    ctx.out.text("time", "Clock", qzttools::formatDateTime(t));
    ctx.out.text("weekday", "Weekday", kWeekdays[qzttools::weekdayOf(t) - 1]);
    ctx.out.text("raw", "Raw", toHex(bytes));
}

// --- the plain exported calls ------------------------------------------------

void cmdOpen(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    // This one line does the command's work: obtaining the handle through the session is what
    // opens the device. No status is tested here, so a failed opening has to leave handle() as an
    // exception, or the success sentence below would be printed.
    long h = handle(ctx);
    // The handle is the library's key of the open device: of use to a script
    // that reads the JSON, not to a reader.
    ctx.out.literal("handle", "", std::to_string(h), "");
    ok(ctx, "The controller at " + ctx.session->deviceName() +
                " answered the probe; the device is open (it is closed when qztctl ends).");
}

// The position in this list is the output mode sent to the controller: open is 0, close 1, stop 2,
// hold 3 and release 4. Reordering the words or inserting one in the middle would change what the
// barrier does.
const std::vector<std::string> kGateActions = {"open", "close", "stop", "hold", "release"};

// The common end of "gate" and "equipment-output". Both callers have limited the mode to at most
// 26 and the sound to at most 9, so the casts to unsigned char lose nothing. The values are
// printed after expectOk, and so only for a confirmed output.
void equipmentOutput(Context& ctx, long mode, long sound, const std::string& sentence) {
    long h = handle(ctx);
    ctx.session->expectOk(QZT_Park_EquipmentOutput(h, static_cast<unsigned char>(mode),
                                                   static_cast<unsigned char>(sound)),
                          "the equipment output");
    ctx.out.number("mode", "Output mode", mode);
    ctx.out.number("sound", "Sound", sound);
    ok(ctx, sentence);
}

void cmdEquipmentOutput(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    long mode = intArg(args[0], 0, 26, "the output mode");
    // The range check above cannot express the gap between 11 and 26, so it is closed here: 12
    // passes intArg but is refused now, while 26 is let through. The message quotes the argument
    // as typed.
    if (mode > 11 && mode != 26) {
        throw badArgument("the output mode must be 0 to 11, or 26 (got " + args[0] + ")");
    }
    long sound = intArg(args[1], 0, 9, "the sound");
    equipmentOutput(ctx, mode, sound, "The controller confirmed the equipment output.");
}

void cmdGate(Context& ctx, const Args& args) {
    expectCount(args, 0, 2);
    // Both arguments are optional but positional, so a sound can be given only after an action. No
    // argument means open with sound 0; "close 3" becomes mode 1 with sound 3.
    size_t action = args.empty() ? 0 : choiceArg(args[0], kGateActions, "the barrier action");
    long sound = args.size() > 1 ? intArg(args[1], 0, 9, "the sound") : 0;
    equipmentOutput(ctx, static_cast<long>(action), sound,
                    "The controller confirmed: " + kGateActions[action] + " the barrier.");
}

void cmdReadTime(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    long h = handle(ctx);
    char buffer[256];
    // The call is told one byte less than the buffer holds, and that last byte is set to zero
    // afterwards. The text therefore ends inside the buffer even if the call fills all the space
    // it was given.
    int rc = QZT_Park_ReadTime(h, buffer, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    // The return code is tested before the buffer is used. A zero code is not the final word,
    // since readData still refuses a one-character result or text that is not hex.
    if (rc != 0) {
        throw ctx.session->failure("the clock read");
    }
    showClock(ctx, readData(ctx, buffer, "the clock read"), "the controller");
}

void cmdSetTime(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // "now" is turned into a fixed time here, before the device is reached. The same value is sent
    // and then printed, so the output shows what was written and is not a reading of the
    // controller's clock.
    qzttools::CivilTime t = timeArg(args[0], "the time");
    long h = handle(ctx);
    std::string hex = bcdClockHex(t);
    ctx.session->expectOk(QZT_Park_LoadTime(h, hex.c_str()), "setting the clock");
    ctx.out.text("time", "Clock set to", qzttools::formatDateTime(t));
}

void cmdRecordCount(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    long h = handle(ctx);
    int n = QZT_Park_GetRecordCount(h);
    // Only a negative number means failure; 0 is a valid answer from a controller with no records
    // and is printed as such.
    if (n < 0) {
        throw ctx.session->failure("the record count");
    }
    ctx.out.number("count", "Records stored", n);
}

void cmdReadRecord(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    long h = handle(ctx);
    char buffer[2100];
    int rc = QZT_Park_ReadRecord(h, buffer, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    std::string result = buffer;
    // An empty store is reported by a non-zero code together with the text "0". This case must be
    // tested before the general failure below, otherwise a script that empties the store would end
    // with an error instead of the flag "record" set to false and a normal exit.
    if (rc != 0 && result == "0") {
        ctx.out.flag("record", "Record waiting", false);
        ok(ctx, "No record is stored.");
        return;
    }
    if (rc != 0) {
        throw ctx.session->failure("reading a record");
    }
    ctx.out.flag("record", "Record waiting", true);
    // The record may come with the four characters "05##" in front. They have to go before
    // decoding, because '#' is not a hex digit and readData would refuse the whole answer.
    // Comparing rfind at position 0 tests only the start of the text; a result without the prefix
    // is passed on unchanged.
    if (result.rfind("05##", 0) == 0) {
        result = result.substr(4);
    }
    showRecord(ctx, readData(ctx, result, "reading a record"));
}

void cmdDeleteRecord(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    long h = handle(ctx);
    // No record is named in the call, so the controller removes whichever is the oldest. Since
    // reading leaves a record stored, emptying the store without losing any means read, keep the
    // result, delete, and repeat until read-record reports that none is waiting.
    ctx.session->expectOk(QZT_Park_DeleteRecord(h), "deleting the oldest record");
    ok(ctx, "The oldest record was deleted.");
}

void cmdVoice(Context& ctx, const Args& args) {
    expectCount(args, 1, 2);
    long code = intArg(args[0], 0, 255, "the voice command");
    // The LED title travels under the same controller command as a voice, with A4 as its code.
    // Refusing that code here keeps a voice command from overwriting the title by accident and
    // leaves one way to set it.
    if (code == 0xA4) {
        throw badArgument("voice command 0xA4 (164) sets the LED title; use write-led-title");
    }
    // A missing DATA and an empty one are the same: both pass an empty string. The limit counts
    // bytes, so 1019 bytes are 2038 hex digits.
    std::string data = args.size() > 1 ? hexArg(args[1], "the voice data", 0, 1019) : "";
    long h = handle(ctx);
    int rc = QZT_Park_PlayVoice(h, static_cast<unsigned char>(code), data.c_str());
    ctx.session->expectOk(rc, "the voice output");
    ctx.out.number("voice", "Voice command", code);
    ctx.out.text("data", "Data", data);
    ok(ctx, "The controller confirmed the voice output.");
}

// Adds the card of the one argument to the token list, or removes it:
// `change` is QZT_Park_PreToken or QZT_Park_RemoveToken.
void changeToken(Context& ctx, const Args& args, int (*change)(QZT_SDK_HANDLE, const char*),
                 const std::string& what, const std::string& label) {
    expectCount(args, 1, 1);
    // The number is checked and brought into its sent form before the device is reached. The
    // output repeats this form, which need not be letter for letter what was typed.
    std::string card = cardArg(args[0]);
    long h = handle(ctx);
    ctx.session->expectOk(change(h, card.c_str()), what);
    ctx.out.text("card", label, card);
}

void cmdPreToken(Context& ctx, const Args& args) {
    changeToken(ctx, args, QZT_Park_PreToken, "adding the token", "Token added");
}

void cmdRemoveToken(Context& ctx, const Args& args) {
    changeToken(ctx, args, QZT_Park_RemoveToken, "removing the token", "Token removed");
}

struct IpArgs {
    std::string devIp, hostIp;
    // The ports are kept as long, the type intArg returns, so that values up to 65535 stay
    // positive until they are narrowed for the call and can be printed as they were typed.
    long devPort, hostPort;
};

// Checks all four values before returning, so one bad value stops the command before any address
// is changed. The device's pair comes first and the host's second, the order of the usage text and
// of the library call.
IpArgs ipArgs(const Args& args) {
    expectCount(args, 4, 4);
    IpArgs a;
    a.devIp = ipArg(args[0], "the device address");
    a.devPort = intArg(args[1], 0, 65535, "the device port");
    a.hostIp = ipArg(args[2], "the host address");
    a.hostPort = intArg(args[3], 0, 65535, "the host port");
    return a;
}

void cmdSetIp(Context& ctx, const Args& args) {
    IpArgs a = ipArgs(args);
    long h = handle(ctx);
    // The library takes the ports as short. A port above 32767 turns negative but keeps its 16
    // bits on the usual platforms: 40000 is passed as -25536. The output below therefore uses the
    // long values.
    ctx.session->expectOk(QZT_Park_SetIpAddress(h, a.devIp.c_str(), static_cast<short>(a.devPort),
                                                a.hostIp.c_str(), static_cast<short>(a.hostPort)),
                          "setting the network addresses");
    ctx.out.text("device", "Device address", a.devIp + ":" + std::to_string(a.devPort));
    ctx.out.text("host", "Host address", a.hostIp + ":" + std::to_string(a.hostPort));
}

void cmdRaw(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // Two bytes are the least that make sense: the machine number and the command code. "0103" is
    // exactly that, with no payload.
    std::string raw = hexArg(args[0], "the raw command", 2, 1025);
    long h = handle(ctx);
    char buffer[2100];
    int rc = QZT_Park_IoctlRaw(h, raw.c_str(), buffer, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    if (rc != 0) {
        throw ctx.session->failure("the raw command");
    }
    // The result is printed without going through readData, so a one-character status is shown
    // here as text and does not end the command as a failure, provided the return code was zero.
    ctx.out.text("result", "Result", buffer);
}

// --- the other controller operations ----------------------------------------

void cmdProbe(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    IVok& d = dev(ctx);
    // Success is 1 here, the opposite of the QZT_Park_ functions above, where 0 means success. The
    // result is for this reason compared directly and not handed to expectOk.
    int passed = d.park_openDevice();
    if (passed != 1) {
        throw ctx.session->failure("the probe");
    }
    ctx.out.flag("passed", "Probe passed", true);
}

void cmdInit(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // The order matters: the library numbers the kinds from 1, so the position plus one is passed.
    // "restart" gives 1 and "factory" gives 4. A word in the wrong place would start a different
    // initialisation, possibly one that erases data.
    static const std::vector<std::string> kinds = {"restart", "clear-records", "clear-lists",
                                                   "factory"};
    size_t kind = choiceArg(args[0], kinds, "the initialisation");
    std::string r = dev(ctx).park_init(static_cast<int>(kind + 1));
    ctx.session->expectOk(r, "the initialisation");
    ctx.out.text("init", "Initialised", kinds[kind]);
}

void cmdWorkMode(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // The index is passed on as the mode, so online must stay first (0) and offline second (1).
    // The output line below relies on the same order.
    size_t mode = choiceArg(args[0], {"online", "offline"}, "the work mode");
    std::string r = dev(ctx).park_setWorkModel(static_cast<int>(mode));
    ctx.session->expectOk(r, "setting the work mode");
    ctx.out.text("mode", "Work mode", mode == 0 ? "online" : "offline");
}

// Empty data is a valid result and is shown as an empty text. The byte count is left out of JSON,
// where a script can work it out from the hex text; in the readable form it is added under the key
// with "_size" appended.
void showHex(Context& ctx, const std::string& key, const std::string& label, const Bytes& b) {
    ctx.out.text(key, label, b.empty() ? "" : toHex(b));
    if (!ctx.out.json()) {
        // The readable form stays the hex text; its length helps a reader.
        ctx.out.number(key + "_size", "Bytes", static_cast<long>(b.size()));
    }
}

void cmdReadAic(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    // The calls run from the inside out: the device is read, the answer is turned into bytes, and
    // only then is anything shown. A failed read leaves through readData's exception before any
    // output.
    showHex(ctx, "aic", "AIC data", readData(ctx, dev(ctx).park_readAIC(), "reading AIC data"));
}

void cmdReadAicExt(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    showHex(ctx, "aic_ext", "Extended AIC data",
            readData(ctx, dev(ctx).park_readAICExt(), "reading extended AIC data"));
}

// A device operation that writes the one argument, hex text of `minBytes`
// to `maxBytes` bytes, and shows it under `key` / `label` once confirmed.
struct HexWrite {
    // Chosen per command, so that one function can serve every write of this shape. Only methods
    // that take a single C string and return their result as a string fit; writes with a second
    // value, such as a card block or a charge template, have their own handlers.
    std::string (IVok::*write)(const char*);
    const char* argument;  // names the argument when it is refused
    // Counted in bytes, not in digits. Equal limits ask for an exact size: 4 and 4 accept exactly
    // 8 hex digits.
    size_t minBytes, maxBytes;
    const char* what;  // names the operation when it fails
    const char* key;
    const char* label;
};

void writeHex(Context& ctx, const Args& args, const HexWrite& w) {
    expectCount(args, 1, 1);
    std::string data = hexArg(args[0], w.argument, w.minBytes, w.maxBytes);
    // The parentheses around the member access are required, because a call binds more tightly
    // than ".*". The data has already been checked at this point, so a refused argument does not
    // open the device.
    ctx.session->expectOk((dev(ctx).*w.write)(data.c_str()), w.what);
    ctx.out.text(w.key, w.label, data);
}

void cmdWriteAic(Context& ctx, const Args& args) {
    // The braces fill HexWrite in the order of its fields. Several neighbours are plain strings,
    // so two of them swapped would still compile and would only show up as wrong messages or a
    // wrong output key.
    writeHex(ctx, args,
             {&IVok::park_writeAIC, "the AIC data", 1, 64, "writing AIC data", "aic",
              "AIC data written"});
}

void cmdWriteAicExt(Context& ctx, const Args& args) {
    writeHex(ctx, args,
             {&IVok::park_writeAICExt, "the extended AIC data", 1, 128, "writing extended AIC data",
              "aic_ext", "Extended AIC data written"});
}

void cmdWriteInfo(Context& ctx, const Args& args) {
    expectCount(args, 1, 2);
    // The card number and the data form one hex string: 8 digits for the card, then up to 64
    // digits for the 32 bytes. Without DATA the card number is sent alone. The fixed width is what
    // lets the output below take the card back from the first 8 characters.
    std::string payload =
        cardArg(args[0]) + (args.size() > 1 ? hexArg(args[1], "the information", 0, 32) : "");
    ctx.session->expectOk(dev(ctx).park_writeInformation(payload.c_str()),
                          "writing the information");
    ctx.out.text("card", "Information stored for card", payload.substr(0, 8));
}

void cmdDeleteInfo(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string card = cardArg(args[0]);
    ctx.session->expectOk(dev(ctx).park_deleteInformation(card.c_str()),
                          "deleting the information");
    ctx.out.text("card", "Information deleted for card", card);
}

void cmdReadInfo(Context& ctx, const Args& args) {
    expectCount(args, 0, 1);
    std::string card = args.empty() ? "" : cardArg(args[0]);
    // An empty card string is a different question to the controller: it answers with the number
    // of entries instead of the information of one card. The code after this line must choose the
    // matching layout by the same test.
    Bytes b = readData(ctx, dev(ctx).park_readInformation(card.c_str()), "reading information");
    if (card.empty()) {
        if (b.size() != 2) {
            throw Failure(kExitFailure, "unexpected information count: " + toHex(b));
        }
        // The count is two bytes with the high one first: 01 2C gives 1 * 256 + 44 = 300.
        ctx.out.number("count", "Information entries", b[0] * 256 + b[1]);
        return;
    }
    // The answer for a card starts with the four bytes of its number. Anything shorter cannot be
    // split into number and information, so it is refused before the bytes are indexed.
    if (b.size() < 4) {
        throw Failure(kExitFailure, "unexpected information answer: " + toHex(b));
    }
    ctx.out.text("card", "Card", toHex(&b[0], 4));
    ctx.out.text("data", "Information", toHex(&b[4], b.size() - 4));
}

void cmdWriteChargeTemplate(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    long number = intArg(args[0], 1, 16, "the template number");
    std::string data = hexArg(args[1], "the template data", 1, 134);
    // The library wants the template number as hex text of one byte, not as a decimal number: 16
    // is sent as "10" and 9 as "09". The range check above keeps the cast exact.
    std::string model = toHex(Bytes{static_cast<uint8_t>(number)});
    ctx.session->expectOk(dev(ctx).park_writeChargeTemplate(model.c_str(), data.c_str()),
                          "writing the charge template");
    ctx.out.number("template", "Charge template written", number);
}

void cmdReadChargeTemplate(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    long number = intArg(args[0], 1, 16, "the template number");
    std::string model = toHex(Bytes{static_cast<uint8_t>(number)});
    Bytes b = readData(ctx, dev(ctx).park_readChargeTemplate(model.c_str()),
                       "reading the charge template");
    // readData accepts an empty answer, so this test has to come before the first byte is read.
    if (b.empty()) {
        throw Failure(kExitFailure, "empty charge template answer");
    }
    // The number shown is the first byte of the answer, not the argument, so the output tells
    // which template the controller says it returned.
    ctx.out.number("template", "Charge template", b[0]);
    ctx.out.text("data", "Data", toHex(&b[1], b.size() - 1));
}

void cmdCardChargeModel(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    long card = intArg(args[0], 1, 15, "the card type");
    long model = intArg(args[1], 1, 16, "the template number");
    // Both numbers go out as one hex byte each: card type 3 with template 12 is sent as "03" and
    // "0C". The output keeps the decimal values.
    std::string c = toHex(Bytes{static_cast<uint8_t>(card)});
    std::string m = toHex(Bytes{static_cast<uint8_t>(model)});
    ctx.session->expectOk(dev(ctx).park_writeCardChargeModel(c.c_str(), m.c_str()),
                          "setting the card charging model");
    ctx.out.number("card_type", "Card type", card);
    ctx.out.number("template", "Charged by template", model);
}

void cmdReadTollTx(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    showHex(ctx, "toll_tx", "Toll transaction",
            readData(ctx, dev(ctx).park_getSZTollTx(), "reading the toll transaction"));
}

void cmdWriteTollTx(Context& ctx, const Args& args) {
    writeHex(ctx, args,
             {&IVok::park_writeSZTollTx, "the toll transaction", 1, 64,
              "writing the toll transaction", "toll_tx", "Toll transaction written"});
}

void cmdReadSetup(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    std::string text = dev(ctx).park_readSystemSetup();
    // The text has a fixed layout: 12 switches of one character, 4 byte items of two characters
    // and 8 more switches, together 12 + 8 + 8 = 28. It is not run through readData because a
    // switch is a single character, not a hex pair. The exact length also keeps the cuts below
    // inside the text.
    if (text.size() != 28) {
        throw ctx.session->failure("reading the system setup");
    }
    std::vector<std::vector<std::string>> rows;
    for (int k = 0; k < qzttools::kSetupItems; ++k) {
        const qzttools::SetupItem& item = qzttools::setupItem(k);
        std::string value;
        std::string shown;
        if (item.isByte) {
            // Byte items start at position 12 and take two characters each, so item 13 is at 12 +
            // 2 * 1 = 14. The formula holds only while items 12 to 15 are the byte items. A value
            // of "1F" is shown as "31 (0x1F)".
            value = text.substr(12 + 2 * (k - 12), 2);
            shown = std::to_string(std::stoi(value, nullptr, 16)) + " (0x" + value + ")";
        } else {
            // The four byte items take eight characters instead of four, which moves every later
            // switch on by 4: item 16 is at position 20 and item 23 at 27, the last one. Switches
            // before item 12 sit at their own number.
            value = text.substr(k < 12 ? k : k + 4, 1);
            shown = value == "1" ? "on" : "off";
        }
        rows.push_back(
            {std::to_string(k), item.name, item.isByte ? "byte" : "switch", value, shown});
    }
    ctx.out.text("setup", "Setup text", text);
    ctx.out.table("items", "System setup", {"#item", "name", "kind", "value", "meaning"}, rows);
}

void cmdWriteSetup(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    long item = intArg(args[0], 0, 23, "the setup item");
    // The item number has been limited to 0 to 23 before it is used for the lookup. The kind found
    // here decides how the second argument is read, so the words on and off are accepted for a
    // switch but not for a byte item.
    bool isByte = qzttools::setupItem(static_cast<int>(item)).isByte;
    long value;
    if (isByte) {
        value = intArg(args[1], 0, 255, "the value of a byte item");
    } else if (args[1] == "on" || args[1] == "off") {
        value = args[1] == "on" ? 1 : 0;
    } else {
        // Reached when a switch value is neither of the two words. Only 0 and 1 are left, and the
        // argument's name in the message mentions both spellings.
        value = intArg(args[1], 0, 1, "the value of a switch item (0/1 or off/on)");
    }
    std::string r = dev(ctx).park_writeSystemSetup(static_cast<unsigned char>(item),
                                                   static_cast<unsigned char>(value));
    ctx.session->expectOk(r, "writing setup item " + std::to_string(item));
    ctx.out.number("item", "Setup item", item);
    ctx.out.text("name", "Name", qzttools::setupItem(static_cast<int>(item)).name);
    ctx.out.number("value", "Value", value);
}

void cmdReadManagerNo(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    Bytes b = readData(ctx, dev(ctx).park_readManagerNo(), "reading the manager number");
    ctx.out.text("manager_no", "Manager number", toHex(b));
}

void cmdWriteManagerNo(Context& ctx, const Args& args) {
    writeHex(ctx, args,
             {&IVok::park_writeManagerNo, "the manager number", 4, 4, "writing the manager number",
              "manager_no", "Manager number set to"});
}

void cmdWriteLedTitle(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // The limit counts bytes, not characters: with three UTF-8 bytes per character, 21 characters
    // (63 bytes) fit and 22 do not. The minimum of 0 allows an empty title. What comes back is hex
    // text, so the output below is built from the typed argument instead.
    std::string title = textArg(args[0], "the title", 0, 64);
    ctx.session->expectOk(dev(ctx).park_writeLedTitle(title.c_str()), "writing the LED title");
    ctx.out.text("title", "LED title set to", textShown(args[0]));
}

void cmdWritePassword(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    std::string pwd = passwordArg(args[0]);
    ctx.session->expectOk(dev(ctx).park_writeDevicePwd(pwd.c_str()), "writing the device password");
    // Unlike the other writes, this one does not repeat the value: the new password stays out of
    // the output and of any log made from it.
    ok(ctx, "The device password was changed.");
}

void cmdReadFirmware(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    Bytes b = readData(ctx, dev(ctx).park_readFirmwareInfo(), "reading the firmware information");
    std::string text;
    for (uint8_t c : b) {
        // Each byte gives exactly one character, with a dot for anything outside printable ASCII,
        // so control bytes cannot disturb the terminal and positions match the raw line. The bytes
        // 56 31 00 are shown as "V1.".
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    ctx.out.text("firmware", "Firmware", text);
    ctx.out.text("raw", "Raw", toHex(b));
}

void cmdReadDeviceNo(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    Bytes b = readData(ctx, dev(ctx).park_readDeviceNo(), "reading the device number");
    // The number is a single byte, so the answer must be two hex digits. An empty or longer one is
    // refused before b[0] is read.
    if (b.size() != 1) {
        throw Failure(kExitFailure, "unexpected device number: " + toHex(b));
    }
    ctx.out.number("device_no", "Device number", b[0]);
}

void cmdWriteDeviceNo(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    // The full range of one byte is allowed, so the cast below cannot change the number.
    long no = intArg(args[0], 0, 255, "the device number");
    ctx.session->expectOk(dev(ctx).park_writeDeviceNo(static_cast<unsigned char>(no)),
                          "writing the device number");
    ctx.out.number("device_no", "Device number set to", no);
}

void cmdFeeByAic(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    qzttools::CivilTime in = timeArg(args[0], "the entry time");
    qzttools::CivilTime out = timeArg(args[1], "the exit time");
    // Checked before the device is asked. Equal times are allowed, as a stay of no length; only an
    // exit earlier than the entry is refused.
    if (qzttools::civilToSeconds(out) < qzttools::civilToSeconds(in)) {
        throw badArgument("the exit time is before the entry time");
    }
    // The query takes six bytes per time, without the weekday that encodeClock puts last, so 12 of
    // the 14 digits are kept. Entry comes first and exit second, 24 digits in all.
    std::string payload = bcdClockHex(in).substr(0, 12) + bcdClockHex(out).substr(0, 12);
    int fee = dev(ctx).park_calParkingFeeByAIC(payload.c_str());
    // A negative result is the failure mark; a fee of 0 is a valid answer. The fee is then given
    // twice, as a plain number that a script can calculate with and as formatted money for a
    // reader.
    if (fee < 0) {
        throw ctx.session->failure("the fee query");
    }
    ctx.out.number("fee_hundredths", "Fee (hundredths)", fee);
    ctx.out.text("fee", "Fee", qzttools::formatMoney(fee));
}

void cmdReadId(Context& ctx, const Args& args) {
    expectCount(args, 0, 0);
    Bytes b = readData(ctx, dev(ctx).pub_readIdNo(), "reading the identity number");
    ctx.out.text("id", "Identity number", toHex(b));
}

void cmdReadBlock(Context& ctx, const Args& args) {
    expectCount(args, 1, 1);
    long block = intArg(args[0], 0, 63, "the block number");
    Bytes b = readData(ctx, dev(ctx).pub_readBlock(static_cast<unsigned char>(block)),
                       "reading the card block");
    ctx.out.number("block", "Block", block);
    ctx.out.text("data", "Data", toHex(b));
}

void cmdWriteBlock(Context& ctx, const Args& args) {
    expectCount(args, 2, 2);
    long block = intArg(args[0], 0, 63, "the block number");
    // A block is written as a whole, so exactly 16 bytes (32 hex digits) are required. Shorter
    // data is refused rather than filled up, and nothing is sent in that case.
    std::string data = hexArg(args[1], "the block data", 16, 16);
    ctx.session->expectOk(dev(ctx).pub_writeBlock(static_cast<unsigned char>(block), data.c_str()),
                          "writing the card block");
    ctx.out.number("block", "Block written", block);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned
// reference, and a pointer to it kept in a CommandGroup, stays valid.
const std::vector<Command>& controllerCommands() {
    // Each row follows the field order of Command. The usage text is more than help: the names of
    // missing arguments are taken from it, with bracketed words counted as optional. It must
    // therefore agree with the handler's expectCount: "CODE [DATA]" goes with 1 to 2 arguments,
    // "[CARD]" with 0 to 1.
    static const std::vector<Command> commands = {
        {"open", "", "open the controller (QZT_Park_OpenDevice_TCP) and close it again",
         "Opens the device with its probe, shows the handle and closes it with\n"
         "QZT_Park_CloseDevice.  Every other controller command opens and closes the\n"
         "device the same way.",
         cmdOpen},
        {"equipment-output", "MODE SOUND", "drive the equipment output (QZT_Park_EquipmentOutput)",
         "MODE 0-11 or 26, SOUND 0-9, passed to QZT_Park_EquipmentOutput (command 0x05).\n"
         "The simulator reads modes 0-4 as barrier actions, 5-11 as indicator patterns.",
         cmdEquipmentOutput},
        {"gate", "[open|close|stop|hold|release] [SOUND]", "move the barrier",
         "Equipment output with mode 0 (open, the default), 1 (close), 2 (stop),\n"
         "3 (hold open) or 4 (release), and SOUND 0-9 (default 0, silent).",
         cmdGate},
        {"read-time", "", "read the controller clock (QZT_Park_ReadTime)",
         "Command 0x03; shows the date, time and weekday.", cmdReadTime},
        {"set-time", "now | \"YYYY-MM-DD hh:mm:ss\"",
         "set the controller clock (QZT_Park_LoadTime)",
         "Command 0x02 with the clock YY MM DD hh mm ss WW (BCD, weekday 1-7).\n"
         "\"now\" is the local time of this computer.",
         cmdSetTime},
        {"record-count", "", "number of stored pass records (QZT_Park_GetRecordCount)",
         "Command 0x06.", cmdRecordCount},
        {"read-record", "", "read the oldest pass record (QZT_Park_ReadRecord)",
         "Command 0x07; shows card, event, time, lane, fee and card type.  The record\n"
         "stays stored until delete-record.",
         cmdReadRecord},
        {"delete-record", "", "delete the oldest pass record (QZT_Park_DeleteRecord)",
         "Command 0x22.", cmdDeleteRecord},
        {"voice", "CODE [DATA]", "play a voice (QZT_Park_PlayVoice)",
         "Command 0x16 with 52 52 CODE DATA.  CODE 0-255 (not 164, the LED title),\n"
         "DATA hex text, e.g. the numbers of the voice segments.",
         cmdVoice},
        {"pre-token", "CARD", "add a card to the token list (QZT_Park_PreToken)",
         "Command 0x11; CARD is the card number as 8 hex digits.", cmdPreToken},
        {"remove-token", "CARD", "remove a card from the token list (QZT_Park_RemoveToken)",
         "Command 0x17; CARD is the card number as 8 hex digits.", cmdRemoveToken},
        {"set-ip", "DEVICE-IP DEVICE-PORT HOST-IP HOST-PORT",
         "set the network addresses (QZT_Park_SetIpAddress)",
         "Command 0x23 with the four values as 12 bytes.", cmdSetIp},
        {"raw", "HEX", "send a raw command (QZT_Park_IoctlRaw)",
         "HEX is the machine number (1 byte, not sent), the command code (1 byte) and\n"
         "the payload, e.g. 0103 reads the clock.  The result string is shown as is.",
         cmdRaw},
        {"probe", "", "run the device probe again (park_openDevice)",
         "Equipment output 4A 81; passes when the controller answers with success.", cmdProbe},
        {"init", "restart|clear-records|clear-lists|factory",
         "initialise the controller (park_init)", "Command 0x01 with 55, BB, CC or 5A.", cmdInit},
        {"work-mode", "online|offline", "set the work mode (park_setWorkModel)",
         "Command 0x04 with A5 (online) or 5A (offline).", cmdWorkMode},
        {"read-aic", "", "read the AIC data (park_readAIC)", "Command 0x1F.", cmdReadAic},
        {"write-aic", "HEX", "write the AIC data (park_writeAIC)", "Command 0x1E; 1 to 64 bytes.",
         cmdWriteAic},
        {"read-aic-ext", "", "read the extended AIC data (park_readAICExt)", "Command 0x26.",
         cmdReadAicExt},
        {"write-aic-ext", "HEX", "write the extended AIC data (park_writeAICExt)",
         "Command 0x25; 1 to 128 bytes.", cmdWriteAicExt},
        {"write-info", "CARD [DATA]", "store information for a card (park_writeInformation)",
         "Command 0x0A with the card number (8 hex digits) and up to 32 bytes.", cmdWriteInfo},
        {"delete-info", "CARD", "delete the information of a card (park_deleteInformation)",
         "Command 0x0B.", cmdDeleteInfo},
        {"read-info", "[CARD]", "read the information of a card (park_readInformation)",
         "Command 0x0C; without CARD the number of entries.", cmdReadInfo},
        {"write-charge-template", "NUMBER HEX",
         "store a charge template (park_writeChargeTemplate)",
         "Command 0x0D; NUMBER 1-16, HEX the charging-parameter block (1-134 bytes).",
         cmdWriteChargeTemplate},
        {"read-charge-template", "NUMBER", "read a charge template (park_readChargeTemplate)",
         "Command 0x0E; NUMBER 1-16.", cmdReadChargeTemplate},
        {"card-charge-model", "CARD-TYPE TEMPLATE",
         "charge a card type by a template (park_writeCardChargeModel)",
         "Command 0x0F; CARD-TYPE 1-15 (1 temporary, 2 monthly, 3 stored value),\n"
         "TEMPLATE 1-16.",
         cmdCardChargeModel},
        {"read-toll-tx", "", "read the toll transaction (park_getSZTollTx)", "Command 0x1C.",
         cmdReadTollTx},
        {"write-toll-tx", "HEX", "write the toll transaction (park_writeSZTollTx)",
         "Command 0x1B; 1 to 64 bytes.", cmdWriteTollTx},
        {"read-setup", "", "read the system setup (park_readSystemSetup)",
         "Command 0x12 with BB CC; shows the 24 items as a table.", cmdReadSetup},
        {"write-setup", "ITEM VALUE", "write one system setup item (park_writeSystemSetup)",
         "ITEM 0-23; switch items take 0/1 or off/on, items 12-15 a byte 0-255.", cmdWriteSetup},
        {"read-manager-no", "", "read the manager number (park_readManagerNo)", "Command 0x13.",
         cmdReadManagerNo},
        {"write-manager-no", "HEX", "write the manager number (park_writeManagerNo)",
         "Command 0x15; 4 bytes.", cmdWriteManagerNo},
        {"write-led-title", "TEXT", "set the title of the controller's LED (park_writeLedTitle)",
         "Command 0x16 with 52 52 A4 and the text: up to 64 bytes, sent as the bytes\n"
         "typed (UTF-8 on most systems); \"hex:C2FAB5C0\" sends the bytes given as hex\n"
         "(e.g. GB2312 text for a board that shows Chinese).",
         cmdWriteLedTitle},
        {"write-password", "PASSWORD", "change the device password (park_writeDevicePwd)",
         "Command 0x14; HEX is the password, exactly 12 hex digits (a 6-byte key),\n"
         "sent in its scrambled transfer form.",
         cmdWritePassword},
        {"read-firmware", "", "read the firmware information (park_readFirmwareInfo)",
         "Command 0x20.", cmdReadFirmware},
        {"read-device-no", "", "read the device number (park_readDeviceNo)", "Command 0x21.",
         cmdReadDeviceNo},
        {"write-device-no", "NUMBER", "write the device number (park_writeDeviceNo)",
         "Command 0x1D; NUMBER 0-255.", cmdWriteDeviceNo},
        {"fee-by-aic", "ENTRY EXIT", "ask the controller for a fee (park_calParkingFeeByAIC)",
         "Command 0x1A with the entry and exit times (6 BCD bytes each).", cmdFeeByAic},
        {"read-id", "", "read the identity number (pub_readIdNo)", "Command 0x10.", cmdReadId},
        {"read-block", "BLOCK", "read a card block (pub_readBlock)",
         "Command 0x08 with the block number 0-63.", cmdReadBlock},
        {"write-block", "BLOCK HEX", "write a card block (pub_writeBlock)",
         "Command 0x09 with the block number 0-63 and 16 bytes.", cmdWriteBlock},
    };
    return commands;
}

}  // namespace qztctl
