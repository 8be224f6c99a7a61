/// @file
/// Export marks of the qztsdk shared library.
///
/// The library is built with hidden visibility: only declarations marked
/// QZT_API are part of its dynamic symbol table.  QZT_C_API additionally
/// gives a function plain (unmangled) C linkage.
#ifndef QZTSDK_EXPORT_H
#define QZTSDK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QZT_API __attribute__((visibility("default")))
#else
#define QZT_API
#endif

#define QZT_C_API extern "C" QZT_API

#endif  // QZTSDK_EXPORT_H
