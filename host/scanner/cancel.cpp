// The stop that ends the servers in flight, of the whole scan or of one module.
#include "host/scanner/cancel.h"

#include <algorithm>

#include "host/base/path.h"
#include "host/server/scanserver.h"
#include "host/text/utf8.h"

namespace ScanHost {

// The flag is set under the same lock Enter checks it under, so a server entering during a Cancel
// is either in the list ended here or sees the flag and is ended by Enter.
void CCancel::Cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const CServer &entered : m_servers)
        entered.server->Terminate();
}

bool CCancel::Enter(CScanServer *server, const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cancelled) {
        server->Terminate();
        return false;
    }
    // The server is listed even when its module is skipped, so that Leave finds it and Skip's
    // later ends reach it.
    m_servers.push_back({server, owner});
    const CModule *module = ModuleOf(owner);
    // Skip only ends servers already listed, so a server entering after its module was skipped is
    // ended here.
    if (module && module->skipped)
        server->Terminate();
    return true;
}

// Once this returns neither Cancel nor Skip can reach the server, so its caller may destroy it.
void CCancel::Leave(CScanServer *server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_servers.erase(std::remove_if(m_servers.begin(), m_servers.end(),
                                   [&](const CServer &entered) { return entered.server == server; }),
                    m_servers.end());
}

void CCancel::BeginModule(const void *owner, const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modules.push_back({owner, path});
}

bool CCancel::EndModule(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto module = std::find_if(m_modules.begin(), m_modules.end(),
                               [&](const CModule &inFlight) { return inFlight.owner == owner; });
    // An owner that never began a module reads as not skipped.
    if (module == m_modules.end())
        return false;
    const bool skipped = module->skipped;
    m_modules.erase(module);
    return skipped;
}

bool CCancel::Skipped(const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const CModule *module = ModuleOf(owner);
    return module && module->skipped;
}

bool CCancel::Skip(const std::string &path)
{
    // The path is converted before locking; each in-flight path is converted at each comparison.
    const std::wstring wide = FromUtf8(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto module = std::find_if(m_modules.begin(), m_modules.end(), [&](const CModule &inFlight) {
        return !inFlight.skipped && PathsEqual(FromUtf8(inFlight.path), wide);
    });
    if (module == m_modules.end())
        return false;
    // Only the first unskipped match is marked, so skipping the same path again returns false.
    module->skipped = true;
    for (const CServer &entered : m_servers)
        if (entered.owner == module->owner)
            entered.server->Terminate();
    return true;
}

// Callers hold m_mutex; the pointer lasts only until m_modules changes.
CCancel::CModule *CCancel::ModuleOf(const void *owner)
{
    auto module = std::find_if(m_modules.begin(), m_modules.end(),
                               [&](const CModule &inFlight) { return inFlight.owner == owner; });
    return module == m_modules.end() ? nullptr : &*module;
}

}  // namespace ScanHost
