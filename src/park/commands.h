// Command codes and answer timeouts of the controller and LED protocols.
#ifndef QZTSDK_SRC_COMMANDS_H
#define QZTSDK_SRC_COMMANDS_H

namespace qzt {

// Controller command codes (command frames).
namespace cmd {
// Names such as kInit and kLoadTime exist in both cmd and led with different values, so code that
// opens namespace qzt still has to qualify them.
constexpr unsigned char kInit = 0x01;
constexpr unsigned char kLoadTime = 0x02;
constexpr unsigned char kReadTime = 0x03;
constexpr unsigned char kSetWorkModel = 0x04;
constexpr unsigned char kEquipmentOutput = 0x05;
constexpr unsigned char kGetRecordCount = 0x06;
constexpr unsigned char kReadRecord = 0x07;
constexpr unsigned char kReadBlock = 0x08;
constexpr unsigned char kWriteBlock = 0x09;
constexpr unsigned char kWriteInformation = 0x0A;
constexpr unsigned char kDeleteInformation = 0x0B;
constexpr unsigned char kReadInformation = 0x0C;
constexpr unsigned char kWriteChargeTemplate = 0x0D;
constexpr unsigned char kReadChargeTemplate = 0x0E;
constexpr unsigned char kWriteCardChargeModel = 0x0F;
constexpr unsigned char kReadIdNo = 0x10;
constexpr unsigned char kPreToken = 0x11;
constexpr unsigned char kSystemSetup = 0x12;
constexpr unsigned char kReadManagerNo = 0x13;
// frameLogText() compares against this code to star out the payload in the log; another command
// carrying a secret would be logged in clear hex unless added there too.
constexpr unsigned char kWriteDevicePwd = 0x14;
constexpr unsigned char kWriteManagerNo = 0x15;
constexpr unsigned char kVoiceAndTitle = 0x16;
constexpr unsigned char kRemoveToken = 0x17;
constexpr unsigned char kCalParkingFeeByAIC = 0x1A;
constexpr unsigned char kWriteSZTollTx = 0x1B;
constexpr unsigned char kGetSZTollTx = 0x1C;
constexpr unsigned char kWriteDeviceNo = 0x1D;
constexpr unsigned char kWriteAIC = 0x1E;
constexpr unsigned char kReadAIC = 0x1F;
constexpr unsigned char kReadFirmwareInfo = 0x20;
constexpr unsigned char kReadDeviceNo = 0x21;
// Not repeatable: each frame removes the oldest record, so the senders put it out at most once per
// call, whatever the try count.
constexpr unsigned char kDeleteRecord = 0x22;
constexpr unsigned char kSetIpAddress = 0x23;
constexpr unsigned char kWriteAICExt = 0x25;
constexpr unsigned char kReadAICExt = 0x26;
}  // namespace cmd

// LED board command codes (LED frames).
namespace led {
// Same byte as cmd::kInit. runExchange() takes a bare byte and gets the frame layout from the
// profile, so an LED code must go with the LED profile.
constexpr unsigned char kSetIpAddress = 0x01;
constexpr unsigned char kLoadTime = 0x30;
constexpr unsigned char kReadTime = 0x31;
constexpr unsigned char kInit = 0x32;
constexpr unsigned char kSetFreeLot = 0x33;
constexpr unsigned char kSetShowPattern = 0x34;
constexpr unsigned char kGetShowPattern = 0x35;
constexpr unsigned char kSetScrollSpeed = 0x36;
constexpr unsigned char kSetShowStyle = 0x37;
constexpr unsigned char kSetTitle = 0x38;
constexpr unsigned char kSetStandbyMessage = 0x39;
constexpr unsigned char kWelcome = 0x40;
constexpr unsigned char kGoodbye = 0x41;
constexpr unsigned char kMaintenance = 0x42;
constexpr unsigned char kShowMessage = 0x43;
}  // namespace led

// Answer timeouts in milliseconds.
constexpr int kCommandTimeoutMs = 400;
// The tunnel polls in 20 ms steps until the countdown drops below zero, so 500 means 26 empty
// polls, about 520 ms.
constexpr int kReadRecordTimeoutMs = 500;
constexpr int kEquipmentOutputTimeoutMs = 600;
// Applies to each receive; park_deleteRecord() listens a second time after silence, so a lost
// confirmation costs about 440 ms.
constexpr int kDeleteRecordTimeoutMs = 200;
constexpr int kLedTimeoutMs = 400;

// Buffers of one exchange.  The command frame buffer holds the longest frame
// (1023 payload bytes + 12); the LED buffer keeps its 1024 bytes, which
// limits LED payloads to 1019 bytes.
constexpr int kCommandFrameBufferSize = 1035;
// runExchange() builds LED frames in an array of kCommandFrameBufferSize bytes, so this must not
// exceed 1035.
constexpr int kLedFrameBufferSize = 1024;
constexpr int kLedFrameHeadSize = 5;
constexpr int kRecvBufferSize = 2048;
constexpr int kDeleteBufferSize = 128;

// Counts total sends, not repeats after the first; with 0 nothing is sent and the result is "9".
constexpr int kDefaultTryCount = 2;
constexpr unsigned char kDefaultLedAddress = 0x01;

}  // namespace qzt

#endif  // QZTSDK_SRC_COMMANDS_H
