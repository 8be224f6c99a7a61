// Small portability layer: sleeping in milliseconds.
#ifndef QZTSDK_UNISTDCROSE_H
#define QZTSDK_UNISTDCROSE_H

#include <qztsdk/export.h>

/// Sleeps the calling thread for `dwMilliseconds` milliseconds.  A sleep cut
/// short by a signal is resumed for the time that remains.  Thread-safe.
QZT_API void mili_sleep(unsigned long dwMilliseconds);

#endif  // QZTSDK_UNISTDCROSE_H
