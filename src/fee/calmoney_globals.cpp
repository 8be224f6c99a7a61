// Fee calculator: the exported global state and the exported routines, each
// running on the calculator bound to that state.
#include <qztsdk/calmoney.h>

#include "calmoney_internal.h"

// Keeps one set of globals and forwards each exported routine to the single calculator built over
// them, so intermediate results pass between calls through this state, not arguments. ParkTime()
// must turn the entry in block2 and the exit in strTime into stopday, stophour and stopmin before
// a charge reads them.
uchar buf[512];
uchar block2[16];
uchar strTime[7];
// The weekday comes last here, at index 6, but first in strTime, so copies between them shift by
// one.
uchar tptime[7];
uint stopday;
uchar stophour;
uchar stopmin;
uchar mianfei;
uchar consume[3];
uchar tmpmoney[3];

namespace qzt::internal::fee {

// Constant-initialised (the constructor is constexpr and binds addresses of
// globals), so it is ready before any static constructor of the program runs.
static Calculator g_globalCalculator(::buf, ::block2, ::strTime, ::tptime, ::stopday, ::stophour,
                                     ::stopmin, ::mianfei, ::consume, ::tmpmoney);

Calculator& globalCalculator() {
    return g_globalCalculator;
}

}  // namespace qzt::internal::fee

using qzt::internal::fee::g_globalCalculator;

uchar ParkTime() {
    return g_globalCalculator.ParkTime();
}
void DayAdd() {
    g_globalCalculator.DayAdd();
}
void DaySub() {
    g_globalCalculator.DaySub();
}
void HourAdd() {
    g_globalCalculator.HourAdd();
}
void HourSub() {
    g_globalCalculator.HourSub();
}
void MinuteAdd() {
    g_globalCalculator.MinuteAdd();
}
void MinuteSub() {
    g_globalCalculator.MinuteSub();
}
void MinAdd(uchar x) {
    g_globalCalculator.MinAdd(x);
}
uchar workday() {
    return g_globalCalculator.workday();
}
uchar sameday() {
    return g_globalCalculator.sameday();
}
uchar calweek() {
    return g_globalCalculator.calweek();
}
// Slice starts come from buf 1 to 4; with 08:10 and 08:40, in the same hour, slice 1 is 08:10 to
// 09:00.
uchar Timeslice2(uchar* t) {
    return g_globalCalculator.Timeslice2(t);
}
uchar Timeslice3(uchar* t) {
    return g_globalCalculator.Timeslice3(t);
}
void Twoslicetime(uchar* s, uchar* t) {
    g_globalCalculator.Twoslicetime(s, t);
}
void Threeslicetime(uchar s, uchar* t, uchar* ru, uchar* chu) {
    g_globalCalculator.Threeslicetime(s, t, ru, chu);
}
uchar Overtime(uchar* t) {
    return g_globalCalculator.Overtime(t);
}
uint Calfeel(uchar* t, uchar* bu, uchar cs, uchar canshu, uchar feel) {
    return g_globalCalculator.Calfeel(t, bu, cs, canshu, feel);
}
uint CalfeelA(uchar* t, uchar* bu, uchar canshu, uchar canshu2, uchar Fir) {
    return g_globalCalculator.CalfeelA(t, bu, canshu, canshu2, Fir);
}
// Refused input returns 0 just as a free stay does; the amount 99 99 99 tells them apart.
ulong CalMoney(uchar sfmode, uchar* sfcanshu, uchar sta, uchar* intime, uchar* outtime,
               uchar* sfmoney) {
    return g_globalCalculator.CalMoney(sfmode, sfcanshu, sta, intime, outtime, sfmoney);
}
// A 30-minute unit begun at 23:40 ends at 24:10, leaving the clock at 00:10 the next day.
uint ADD00TIME() {
    return g_globalCalculator.ADD00TIME();
}
uint ADDENDTIME() {
    return g_globalCalculator.ADDENDTIME();
}
uint ADDONEDAY() {
    return g_globalCalculator.ADDONEDAY();
}
// Here sta 0 withdraws the free period, whereas in CalMoney() a nonzero sta does.
void Softcal(uchar sfmode, uchar* sfcanshu, uchar* mian, uchar sta, uchar flag, uchar* intime,
             uchar* outtime, uchar* sfmoney, uchar* mfmoney) {
    g_globalCalculator.Softcal(sfmode, sfcanshu, mian, sta, flag, intime, outtime, sfmoney,
                               mfmoney);
}
