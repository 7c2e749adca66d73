// Which dump in the servers' folder is whose.
#include "host/scanner/dumps.h"

#include <vector>

#include "host/minidump/dumpfiles.h"
#include "host/minidump/minidump.h"
#include "host/text/utf8.h"

namespace ScanHost {

CDumpFolder::CDumpFolder(std::wstring folder) : m_folder(std::move(folder))
{
    if (m_folder.empty())
        return;
    for (const CListedDump &dump : ListDumps(m_folder))
        m_seen.insert(dump.path);
}

std::wstring CDumpFolder::Claim(uint32_t processId)
{
    if (m_folder.empty())
        return std::wstring();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::wstring> unnamed;
    for (const CListedDump &dump : ListDumps(m_folder)) {
        if (m_seen.count(dump.path))
            continue;
        CDumpFile file = ReadDumpFile(dump.path);
        if (file.processId && *file.processId == processId) {
            m_seen.insert(dump.path);
            return dump.path;
        }
        // A dump another server is still writing is not this one's.
        if (file.opened && !file.processId)
            unnamed.push_back(dump.path);
    }
    if (unnamed.size() == 1) {
        m_seen.insert(unnamed.front());
        return unnamed.front();
    }
    return std::wstring();
}

bool CDumpFolder::MayBeWriting(uint32_t processId, uint64_t since)
{
    if (m_folder.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const CListedDump &dump : ListDumps(m_folder)) {
        if (m_seen.count(dump.path) || dump.created < since)
            continue;
        CDumpFile file = ReadDumpFile(dump.path);
        if (!file.opened || (file.processId && *file.processId == processId))
            return true;
    }
    return false;
}

std::vector<std::wstring> ReferredDumps(const std::vector<CModuleEntry> &modules)
{
    std::vector<std::wstring> dumps;
    for (const CModuleEntry &module : modules) {
        if (!module.failure.dump.empty())
            dumps.push_back(FromUtf8(module.failure.dump));
        for (const CPluginEntry &plugin : module.plugins)
            if (!plugin.failure.dump.empty())
                dumps.push_back(FromUtf8(plugin.failure.dump));
    }
    return dumps;
}

}  // namespace ScanHost
