// The result strings and return codes of the device layer, in one place.
#ifndef QZTSDK_SRC_PARK_RESULTS_H
#define QZTSDK_SRC_PARK_RESULTS_H

namespace qzt::internal {

// Result strings of the device operations.
constexpr char kSuccessResult[] = "0";         // the device confirmed
constexpr char kFailResult[] = "9";            // no valid answer, refusal, refused argument
constexpr char kRecordPrefix[] = "05##";       // marks the payload of a record answer
constexpr char kRefusedSetupArgument[] = "5";  // system setup item or value out of range

// Return codes of the plain calls.
constexpr int kCodeOk = 0;
constexpr int kCodeFailed = 9;
constexpr int kCodeNoBuffer = 8;
constexpr int kCodeNoCount = -1;

}  // namespace qzt::internal

#endif  // QZTSDK_SRC_PARK_RESULTS_H
