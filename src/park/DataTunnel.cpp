/*
 * Sets up the shared state of a tunnel: zeroed numbers, null userData, cleared name.
 */
#include <qztsdk/DataTunnel.h>

#include <cstring>

IDataTunnel::IDataTunnel()
    : m_timeout(0),
      m_etx2(0),
      m_stx2(0),
      m_tunnelId(0),
      m_lastErrorId(0),
      m_lastSuccessStamp(0),
      userData(nullptr) {
    memset(m_tunnelName, 0, sizeof(m_tunnelName));
}

IDataTunnel::~IDataTunnel() {}
