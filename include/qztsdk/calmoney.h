/// @file
/// Parking fee calculator.
///
/// Computes the fee of one parking stay from an entry time, an exit time, a
/// charging mode (1 to 10) and a 32-byte block of charging parameters, and
/// yields it as a 3-byte packed BCD amount in hundredths of the currency unit.
/// Softcal() adds a free allowance on top of CalMoney().
///
/// Formats (all times and amounts are packed BCD, two digits per byte, tens in
/// the high nibble, unless said otherwise):
///   entry time  6 bytes: year (two digits), month, day, hour, minute, second;
///   exit time   7 bytes: weekday first as a binary 1..7 (6 and 7 are the rest
///               days Saturday and Sunday), then year, month, day, hour,
///               minute, second;
///   amount      3 bytes: six BCD digits, most significant first, in
///               hundredths; 99 99 99 means "not payable" (overflow or refusal).
/// The century is not stored; a year is a leap year when its two-digit value is
/// divisible by 4.
///
/// Not re-entrant.  Every routine here works on the exported global state
/// below; there is no per-call context and no lock.  The application must run
/// at most one routine of this calculator at a time in the whole process, on
/// any thread, and must not touch the globals while one runs.
///
/// Name clashes.  The globals are exported under short plain names (buf,
/// block2, strTime, tptime, stopday, stophour, stopmin, mianfei, consume,
/// tmpmoney).  A program or library that defines a global of the same name
/// takes its place at load time: the calculator then reads and writes that
/// variable, and the program's own writes change the calculator's state.
/// The safe way is the context interface of <qztsdk/qzt.h> (qzt_fee_new,
/// qzt_fee_calc, qzt_fee_allowance): the same results, no global read or
/// written, contexts usable in parallel threads.
///
/// Refusals.  CalMoney() and Softcal() check their input before calculating
/// and refuse input that cannot give a fee.  A refused calculation writes the
/// amount 99 99 99 (never 00 00 00, which would let a car out free) and
/// CalMoney() returns 0.  Refused are:
///   - an entry or exit time field that is not valid BCD or out of its range:
///     month 01-12, day 01 to the last day of that month (February 29 only in
///     years divisible by 4), hour 00-23, minute and second 00-59, exit weekday
///     1-7; the year may be any of 00-99;
///   - a slice start the mode reads that is not a valid BCD hour 00-23 and
///     minute 00-59: mode 2 bytes 0-1, 2-3 and 4-5 (byte 4 = 0xFF still means
///     "no third slice", and byte 5 is then not read); modes 3, 5, 6, 8, 9, 10
///     bytes 1-2 and 3-4; mode 4 bytes 2-3 and 4-5 of the block as passed.
///     Slices are not read, and so not checked, in mode 3 with per-calendar-day
///     charging (byte 21 bit 1), mode 8 with byte 22 bit 3, mode 9 with byte 28
///     bit 0 and mode 10 with byte 29 bit 0 (whole stay in slice 1).  Mode 2 is
///     checked after the free-period withdrawal, so with `sta` nonzero its byte
///     0 is the hour 00;
///   - a unit length of 0 where the unit loop would never end: mode 4 bytes 8
///     and 13, mode 6 bytes 6 and 10, mode 7 byte 3.  Modes 8, 9 and 10 keep
///     their defined handling of zero units;
///   - a null pointer argument.
/// The block checks depend only on the mode and its option bits, not on the
/// stay, so a misconfigured block is refused for every stay, even a short one
/// that would be free.  They are made only when the stay is valid (exit after
/// entry): a stay that is not valid costs 00 00 00 and the block is not read.
/// Modes 0 and 11-255 cost 00 00 00 and read no block (not even into buf).
/// Every other byte of a block is taken as it comes: BCD fields that are not
/// valid BCD are read as BcdHex() reads them.
///
/// Range ends of the two-digit year.  Stepping a clock forwards past 99-12-31
/// gives the year byte 0xA0 (year 100); stepping it backwards before 00-01-01
/// gives the year byte 0xFF (year -1).  The stepping routines stay on these
/// markers (forwards from 0xA0 and backwards from 0xFF the year does not
/// change) and step back into the range only by one year (0xA0 to 99, 0xFF to
/// 00), so they never wrap silently to a valid year.  Both markers are refused
/// by CalMoney() as not valid BCD.  A year byte 0xA0 compares as later than
/// every valid year, so an entry moved past the end of the range leaves "no
/// valid stay".  Softcal() treats an allowance that moves the exit before
/// 00-01-01, or the entry or the end of the allowance past 99-12-31, as
/// covering the whole stay.  Other invalid year bytes are stepped as BcdHex()
/// reads them, limited to 100.  Valid stays never need these values; only the
/// allowance of Softcal() and the free-minute move of modes 8-10 can step a
/// time out of the range.
///
/// Robustness.  Whatever bytes arrive, no routine here hangs, divides by zero
/// or reads or writes outside the buffers described for it (the caller must
/// pass buffers of the documented sizes).  The exported helpers may also be
/// called directly; their results on malformed globals are documented with
/// each one.
#ifndef QZTSDK_CALMONEY_H
#define QZTSDK_CALMONEY_H

#include <qztsdk/export.h>

/// Integer types of the calculator: 8, 32 and 64 bits (the same as the
/// typedefs of the same names in <sys/types.h> on Linux).
typedef unsigned char uchar;
typedef unsigned int uint;
typedef unsigned long ulong;

// ---------------------------------------------------------------------------
/// @name Global state shared by every routine (zeroed at load)
/// @{
// ---------------------------------------------------------------------------

/// Bytes 0-31: working copy of the charging-parameter block.  Bytes 100-109,
/// 120-123: slices and slice times of the current stay; bytes 200-205: saved
/// entry time (modes 8-10); bytes 200-301: calendar table of mode 3 (10 extra
/// working days then 24 holidays, 3 BCD bytes year, month, day each; an empty
/// entry is 00 00 00).
QZT_API extern uchar buf[512];
/// Byte 1-6: entry time; bytes 7-9: the free allowance of Softcal().
QZT_API extern uchar block2[16];
/// The exit time (weekday first).
QZT_API extern uchar strTime[7];
/// The working clock: year, month, day, hour, minute, second (BCD), then the
/// weekday (binary 1..7).  The weekday is last here and first in strTime.
QZT_API extern uchar tptime[7];
/// The stay duration set by ParkTime(): whole days, hours 0-23, minutes 0-59,
/// all binary.
QZT_API extern uint stopday;
QZT_API extern uchar stophour;
QZT_API extern uchar stopmin;
/// Nonzero: CalMoney() withdraws the block's free period.
QZT_API extern uchar mianfei;
/// The amount just computed (to pay, after Softcal()).
QZT_API extern uchar consume[3];
/// The amount waived by the last Softcal().
QZT_API extern uchar tmpmoney[3];
/// @}

// ---------------------------------------------------------------------------
/// @name BCD and byte-array helpers
/// @{
// ---------------------------------------------------------------------------

/// 16 * (Hex / 10) + Hex % 10, kept to 8 bits (99 gives 0x99, 100 gives 0xA0).
QZT_API uchar HexBcd(uchar Hex);
/// 10 * high nibble + low nibble; nibbles above 9 are not checked (0xFF gives
/// 165).
QZT_API uchar BcdHex(uchar Bcd);
/// Copies cnt bytes from e to s (destination first).
QZT_API void Memcpy(uchar* s, uchar* e, uchar cnt);
/// Sets cnt bytes of arry to constant.
QZT_API void Conzero(uchar* arry, uchar constant, uchar cnt);
/// 0 when all cnt bytes of arry equal constant (also for cnt 0), else 1.
QZT_API char Concmp(uchar* arry, uchar constant, uchar cnt);
/// 1 when a1 is less than a2 comparing cnt unsigned bytes from the first (so a
/// BCD number compares as a number); 0 when equal or greater.
QZT_API char Arrycmp(uchar* a1, uchar* a2, uchar cnt);
/// @}

// ---------------------------------------------------------------------------
/// @name Calendar and clock arithmetic
/// @{
// ---------------------------------------------------------------------------

/// Days of a common year before month (1-12): 0, 31, 59, ... 334; month 0
/// gives 0.  Months above 12 give 0.
QZT_API uint CalDay(uchar month);

/// Stay duration from the entry time in block2[1..6] to the exit time in
/// strTime.  Returns 0 and sets stopday, stophour, stopmin; returns 1 when the
/// exit is not after the entry (equal to the second included, or an exit year
/// byte below the entry's), leaving the duration untouched.  The stay counts in
/// whole minutes; a partial last minute counts only when the exit second is
/// greater than the entry second.  Years further apart than one count as one
/// year.  The fields are not checked.
QZT_API uchar ParkTime();

/// Step the working clock tptime one calendar day, one hour or one minute
/// forwards or backwards (hours and minutes carry into the date; the second
/// never changes).  The weekday tptime[6] steps 1..7 cyclically with the day
/// (a weekday outside 1..7 becomes 1 forwards and 7 backwards).  The year stops
/// at the marker values 0xA0 and 0xFF described above.  A clock month outside
/// 01-12 steps like December.
QZT_API void DayAdd();
QZT_API void DaySub();
QZT_API void HourAdd();
QZT_API void HourSub();
QZT_API void MinuteAdd();
QZT_API void MinuteSub();
/// Adds x minutes to the clock's hour and minute only: hour 23 rolls over to 0
/// without changing the date.  The charging modes pass 15 or 30.
QZT_API void MinAdd(uchar x);

/// 1 when the clock's date is a working day, 0 for a rest day: listed as an
/// extra working day (buf 200-229) gives 1, else weekday 6 or 7 gives 0, else
/// listed as a holiday (buf 230-301) gives 0, else 1.
QZT_API uchar workday();
/// 1 when the exit date (strTime[1..3]) equals the clock date (tptime[0..2]).
QZT_API uchar sameday();
/// Weekday (1..7) of the entry date, from the exit weekday strTime[0] and the
/// duration ParkTime() left; the clock must hold the entry time.  An exit
/// weekday outside 1..7 counts as 7.  Destroys the duration: afterwards stopday
/// is 0xFFFFFFFF and stophour:stopmin hold the duration plus the entry time of
/// day.
QZT_API uchar calweek();
/// @}

// ---------------------------------------------------------------------------
/// @name Time slices and step tariffs
/// Slice starts are BCD hh mm in buf: the two-slice routines read slice 1 at
/// buf[1..2] and slice 2 at buf[3..4]; the three-slice routines read
/// buf[0..1], buf[2..3], buf[4..5] (buf[4] = 0xFF: no third slice).  Periods
/// are 2 bytes hours, minutes (binary).
/// @{
// ---------------------------------------------------------------------------

/// The slice (1 or 2) of the BCD time t[0..1].  When neither slice start holds
/// a valid BCD hour the result is 1.
QZT_API uchar Timeslice2(uchar* t);
/// The slice of the BCD time t[0..1] as 0x30 + slice (1..3), or 0x21 for slice 1
/// and 0x22 for the rest when buf[4] is 0xFF.  When no slice start holds a
/// valid BCD hour the slice is 1.
QZT_API uchar Timeslice3(uchar* t);
/// Splits the part of the stay below one day (stophour:stopmin) between the two
/// slices: s[0], s[1] the entry and exit slice (1 or 2); t receives the time in
/// slice 1 and in slice 2 (hours, minutes each); buf[120..123] the two slice
/// lengths.
QZT_API void Twoslicetime(uchar* s, uchar* t);
/// For a stay that leaves its slice s (1 or 2) and comes back to it: t[0..1]
/// the time from the entry ru (BCD hh mm) to the end of the slice, t[2..3] the
/// time from the start of the slice to the exit chu (BCD hh mm ss), one minute
/// more when the exit second is not 0.
QZT_API void Threeslicetime(uchar s, uchar* t, uchar* ru, uchar* chu);
/// 1 when the exit (strTime[4..5]) lies at least the BCD hh mm t[0..1] into its
/// slice (the three-slice slice number in the low nibble of buf[101]), else 0.
/// A slice number outside 1..3 gives 0.
QZT_API uchar Overtime(uchar* t);
/// Half-hour three-stage tariff bu (10 bytes) charged for the period t; cs
/// grace minutes (BCD); canshu flag byte (0x06: free test against feel free
/// minutes, 0x0E: feel also deducted); may rewrite t.  Capped by bu[8..9].
QZT_API uint Calfeel(uchar* t, uchar* bu, uchar cs, uchar canshu, uchar feel);
/// Quarter-hour tariff bu (10 bytes) charged for the period t; canshu flag byte
/// (0x02 free test, 0x06 deduction of bu[0] free minutes), canshu2 bit 0x10:
/// grace bu[7] binary instead of BCD; Fir nonzero drops the first period.  May
/// rewrite t.  Capped by bu[8..9].
QZT_API uint CalfeelA(uchar* t, uchar* bu, uchar canshu, uchar canshu2, uchar Fir);
/// @}

// ---------------------------------------------------------------------------
/// @name Fee computation
/// @{
// ---------------------------------------------------------------------------

/// The fee of one stay.
///   sfmode    charging mode 1..10 (any other value costs 0);
///   sfcanshu  charging-parameter block: 32 bytes, 134 for mode 3 (a calendar
///             table of 10 extra working days and 24 holidays follows);
///   sta       nonzero withdraws the block's free period;
///   intime    6-byte entry time; outtime 7-byte exit time (weekday first);
///   sfmoney   receives the 3-byte amount (also written to consume).
/// Returns the fee scaled to hundredths (and rounded as the block's format
/// byte says), not limited to six digits; the amount is 99 99 99 when that
/// value does not fit in six digits.  An exit not after the entry, or an
/// unlisted mode, gives 00 00 00 and 0.  Refused input (see the top of this
/// file) gives 99 99 99 and 0.  All pointers must be valid for their sizes.
QZT_API ulong CalMoney(uchar sfmode, uchar* sfcanshu, uchar sta, uchar* intime, uchar* outtime,
                       uchar* sfmoney);

/// Calendar steps of mode 3, on tptime, strTime and the mode 3 block in buf;
/// exported for completeness (CalMoney() computes the same charges directly,
/// counting whole days instead of stepping them).  ADD00TIME charges from the
/// clock to midnight and moves the clock to the next day; ADDONEDAY charges the
/// clock's whole day and moves to the next day; ADDENDTIME charges from the
/// clock to the exit on the exit date.  Each returns its charge.
QZT_API uint ADD00TIME();
QZT_API uint ADDENDTIME();
QZT_API uint ADDONEDAY();

/// The fee of a stay under a free allowance.
///   mian     3 bytes BCD days, hours, minutes; mian[0] = 0xA0: the whole stay
///            is free;
///   sta      0 withdraws the block's free period in the fee calculations,
///            nonzero grants it;
///   flag     bit 0 set: the allowance covers the start of the stay (the amount
///            waived is the fee from the entry to the entry plus the
///            allowance); clear: the allowance is taken off the stay, by moving
///            the exit earlier (bit 1 clear) or the entry later (bit 1 set),
///            and the shortened stay is charged granting (bit 2 set) or
///            withdrawing (bit 2 clear) the free period;
///   sfmode, sfcanshu, intime, outtime as for CalMoney();
///   sfmoney  receives the amount to pay, mfmoney the amount waived (3 bytes
///            each; sfmoney also serves as CalMoney()'s output on the way).
/// The waived amount is never more than the full fee, except when the full fee
/// overflows with flag bit 0 set (pay 99 99 99, waived the allowance's fee).
/// A stay that is not valid gives 00 00 00 for both and reads no block, as
/// in CalMoney().  Refused input (see the
/// top of this file; any refusal of one of the inner fee calculations counts)
/// gives pay 99 99 99 and waived 00 00 00.  Allowance fields that are not
/// valid BCD are counted as BcdHex() reads them.
QZT_API void Softcal(uchar sfmode, uchar* sfcanshu, uchar* mian, uchar sta, uchar flag,
                     uchar* intime, uchar* outtime, uchar* sfmoney, uchar* mfmoney);
/// @}

#endif  // QZTSDK_CALMONEY_H
