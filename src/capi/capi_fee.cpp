// The C interface: the fee calculator on caller-owned contexts.  Each
// context holds its own calculator state, so no exported global of the
// calculator is read or written here.
#include <cstring>
#include <new>

#include "calmoney_internal.h"
#include "capi_internal.h"

using namespace qzt::internal::capi;
using qzt::internal::fee::Calculator;
using qzt::internal::fee::CalculatorState;

// Runs fee calculations for C callers on a context they create with qzt_fee_new and release with
// qzt_fee_free. Both calculating calls take the same path inside guarded(): readInput checks the
// caller's bytes and copies them into a FeeInput, the calculator works on those copies and on
// local result buffers, and the results are then copied out. The verdict on the input is read from
// the calculator last. The state member must stay declared before the calculator, which is built
// from it, because members are initialised in declaration order.
struct qzt_fee {
    CalculatorState state{};
    Calculator calculator{state};
};

namespace {

constexpr size_t kBlockLength = 32;
constexpr size_t kCalendarBlockLength = 134;  // mode 3: the calendar table follows
constexpr int kCalendarMode = 3;

// The caller's inputs, copied: the calculator takes non-const pointers.
struct FeeInput {
    // Sized for the longest block and zeroed, so whatever a shorter block leaves unfilled holds
    // zeros, not stack garbage.
    unsigned char block[kCalendarBlockLength] = {};
    unsigned char entry[6] = {};
    unsigned char exit[7] = {};
};

int readInput(qzt_fee* fee, int mode, const unsigned char* params, size_t params_len,
              const unsigned char* entry, const unsigned char* exit, FeeInput& input) {
    if (fee == nullptr) {
        return fail(QZT_E_ARGUMENT, "no fee context");
    }
    if (params == nullptr || entry == nullptr || exit == nullptr) {
        return fail(QZT_E_ARGUMENT, "a fee input is null");
    }
    // Must come before the callers narrow the mode to uchar: 259 would otherwise wrap to 3 and be
    // charged as the calendar mode.
    int status = checkRange(mode, 0, 255, "the charging mode");
    if (status != QZT_OK) {
        return status;
    }
    const size_t needed = mode == kCalendarMode ? kCalendarBlockLength : kBlockLength;
    if (params_len < needed) {
        return fail(QZT_E_ARGUMENT, "the charging parameters of mode " + std::to_string(mode) +
                                        " take " + std::to_string(needed) + " bytes, " +
                                        std::to_string(params_len) + " given");
    }
    // Copies all that was given up to 134 bytes, not just the needed part. In mode 1 with 40 bytes
    // given, all 40 are copied and the other 94 stay zero; with 200 given, the last 66 are
    // ignored.
    memcpy(input.block, params,
           params_len < kCalendarBlockLength ? params_len : kCalendarBlockLength);
    memcpy(input.entry, entry, sizeof input.entry);
    memcpy(input.exit, exit, sizeof input.exit);
    return QZT_OK;
}

// Reads the flag kept in the calculator, so it has a meaning only after CalMoney or Softcal has
// run on the same context.
int refusedOrOk(const Calculator& calculator) {
    return calculator.lastCalculationRefused
               ? fail(QZT_E_ARGUMENT,
                      "the fee input was refused: a time or the parameter block is not valid")
               : succeed();
}

}  // namespace

// The nothrow form makes an allocation failure come back as null, since this function does not run
// inside guarded().
qzt_fee* qzt_fee_new(void) {
    return new (std::nothrow) qzt_fee();
}

void qzt_fee_free(qzt_fee* fee) {
    delete fee;
}

int qzt_fee_calc(qzt_fee* fee, int mode, const unsigned char* params, size_t params_len,
                 int withdraw_free, const unsigned char entry[6], const unsigned char exit[7],
                 unsigned char amount[3], unsigned long* scaled) {
    return guarded([&] {
        FeeInput input;
        int status = readInput(fee, mode, params, params_len, entry, exit, input);
        // Checked only while status is still QZT_OK, so the message of an earlier failure is not
        // overwritten.
        if (status == QZT_OK && amount == nullptr) {
            status = fail(QZT_E_ARGUMENT, "no amount buffer");
        }
        if (status != QZT_OK) {
            return status;
        }
        unsigned char money[3];
        ulong value =
            fee->calculator.CalMoney(static_cast<uchar>(mode), input.block,
                                     withdraw_free != 0 ? 1 : 0, input.entry, input.exit, money);
        // The results are stored before the refusal check, so amount and scaled are written even
        // when the call then returns QZT_E_ARGUMENT.
        memcpy(amount, money, sizeof money);
        if (scaled != nullptr) {
            *scaled = value;
        }
        return refusedOrOk(fee->calculator);
    });
}

int qzt_fee_allowance(qzt_fee* fee, int mode, const unsigned char* params, size_t params_len,
                      const unsigned char allowance[3], int grant_free, int flag,
                      const unsigned char entry[6], const unsigned char exit[7],
                      unsigned char pay[3], unsigned char waived[3]) {
    return guarded([&] {
        FeeInput input;
        int status = readInput(fee, mode, params, params_len, entry, exit, input);
        if (status == QZT_OK && (allowance == nullptr || pay == nullptr || waived == nullptr)) {
            status = fail(QZT_E_ARGUMENT, "a fee input or output is null");
        }
        if (status == QZT_OK) {
            // The flag is later cast to uchar, so a value such as 256 is rejected here instead of
            // turning into 0.
            status = checkRange(flag, 0, 255, "the allowance flag");
        }
        if (status != QZT_OK) {
            return status;
        }
        unsigned char mian[3];
        memcpy(mian, allowance, sizeof mian);
        unsigned char toPay[3];
        unsigned char free[3];
        fee->calculator.Softcal(static_cast<uchar>(mode), input.block, mian,
                                grant_free != 0 ? 1 : 0, static_cast<uchar>(flag), input.entry,
                                input.exit, toPay, free);
        // By now each input has been copied, so pay or waived may be the same buffer as allowance.
        // As in qzt_fee_calc, they are also filled for refused input.
        memcpy(pay, toPay, sizeof toPay);
        memcpy(waived, free, sizeof free);
        return refusedOrOk(fee->calculator);
    });
}
