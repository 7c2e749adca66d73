// The stop that ends the servers in flight.
#include "host/scanner/cancel.h"

#include <algorithm>

#include "host/server/scanserver.h"

namespace ScanHost {

void CCancel::Cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (CScanServer *server : m_servers)
        server->Terminate();
}

bool CCancel::Enter(CScanServer *server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) {
        server->Terminate();
        return false;
    }
    m_servers.push_back(server);
    return true;
}

void CCancel::Leave(CScanServer *server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_servers.erase(std::remove(m_servers.begin(), m_servers.end(), server), m_servers.end());
}

}  // namespace ScanHost
