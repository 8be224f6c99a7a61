// Everything an application of the SDK includes.
#ifndef QZTSDK_QZTSDK_H
#define QZTSDK_QZTSDK_H

#include <qztsdk/AppProtocol.h>
#include <qztsdk/DataTunnel.h>
#include <qztsdk/IVok.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <qztsdk/calmoney.h>
#include <qztsdk/endes.h>
#include <qztsdk/outcome.h>
#include <qztsdk/unistdcrose.h>

#endif  // QZTSDK_QZTSDK_H
