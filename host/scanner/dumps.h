// Which crash dump in the servers' folder is whose: the dumps a server wrote
// since its request, told apart by the process id each records, and the
// dumps the entries of a catalogue refer to. The files are read by
// host/minidump, which trusts none of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/model/entries.h"

namespace ScanHost {

// The dumps of one folder that the scan has seen. Safe from several threads.
class CDumpFolder {
public:
    // Remembers the dumps already in folder (none when folder is empty), so
    // that only dumps written later are ever claimed.
    explicit CDumpFolder(std::wstring folder);

    // The path of the new, finished dump written by the process, which is
    // then seen; empty when none appeared. A finished dump that does not say
    // which process wrote it is claimed only when it is the only such one.
    std::wstring Claim(uint32_t processId);

    // Whether the process may be writing a dump just now: a new dump that
    // says it is the process's, or one still being written (which nobody
    // else can open yet), appeared since since (a system time in 100 ns units).
    bool MayBeWriting(uint32_t processId, uint64_t since);

private:
    std::wstring m_folder;
    std::mutex m_mutex;
    std::set<std::wstring> m_seen;
};

// The dumps that the entries refer to: every module's and plug-in's failure
// dump, as they are written.
std::vector<std::wstring> ReferredDumps(const std::vector<CModuleEntry> &modules);

}  // namespace ScanHost
