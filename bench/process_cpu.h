// The processor time of the processes a benchmark starts: a client program,
// the scan servers it starts, and, under Wine, Wine's own server for the
// prefix. On Windows the client's and the servers' times come from
// GetProcessTimes, on handles to the servers opened while they run (found
// among the client's children by a process snapshot every 20 ms). Under
// Wine, GetProcessTimes does not give another process's time, so the times
// come from Linux (/proc, through the Z: drive): every 10 ms the user and
// system time of each process of this Wine prefix with a name looked for;
// a process's last 10 ms before its end are not counted. Wine's server
// lives on, and its time is read before and after. Under Wine the client's
// time is also split by its threads' names (the library names the threads
// it starts; Wine hands the names to Linux): its threads are looked for every
// 100 ms, so a thread that lives less than that may go uncounted.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixture_files.h"

namespace ProcessCpu {

// True when this program runs under Wine.
inline bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Seconds of user and system time in a /proc/<pid>/stat text (fields 14 and
// 15, in clock ticks of 1/100 s); below zero when it cannot be read.
inline double StatSeconds(const std::string &stat)
{
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    const char *p = stat.c_str() + close + 1;
    // Fields after the name: state is the first (field 3), utime the 12th.
    for (int field = 3; field < 14; ++field) {
        while (*p == ' ')
            ++p;
        while (*p && *p != ' ')
            ++p;
    }
    char *end;
    unsigned long long user = strtoull(p, &end, 10);
    unsigned long long system = strtoull(end, &end, 10);
    return (user + system) / 100.0;
}

// The value of WINEPREFIX in a /proc/<pid>/environ text; empty when absent.
inline std::string PrefixOf(const std::string &environment)
{
    const std::string key = "WINEPREFIX=";
    for (size_t at = 0; at < environment.size();) {
        size_t end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        if (environment.compare(at, key.size(), key) == 0)
            return environment.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return std::string();
}

inline std::wstring ProcPath(const std::wstring &pid, const wchar_t *file)
{
    return L"Z:\\proc\\" + pid + L"\\" + file;
}

// The Linux processes of this Wine prefix whose names start with one of
// names: process id and name.
inline std::map<std::wstring, std::string> FindLinuxProcesses(const std::vector<std::string> &names,
                                                             const std::string &prefix,
                                                             std::map<std::wstring, bool> *seen)
{
    std::map<std::wstring, std::string> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(L"Z:\\proc\\*", &data);
    if (find == INVALID_HANDLE_VALUE)
        return found;
    do {
        std::wstring pid = data.cFileName;
        if (pid.empty() || pid.find_first_not_of(L"0123456789") != std::wstring::npos)
            continue;
        if (seen && seen->count(pid))
            continue;
        std::string comm, environment;
        if (!FixtureFiles::ReadFileBytes(ProcPath(pid, L"comm"), &comm))
            continue;
        bool wanted = false;
        for (const std::string &name : names)
            wanted = wanted || comm.compare(0, name.size(), name) == 0;
        // A Wine process starting up still has the loader's name: it is
        // looked at again until it has its program's.
        if (seen && (wanted || comm.compare(0, 4, "wine") != 0))
            (*seen)[pid] = true;
        if (!wanted || !FixtureFiles::ReadFileBytes(ProcPath(pid, L"environ"), &environment) ||
            PrefixOf(environment) != prefix)
            continue;
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r'))
            comm.pop_back();
        found[pid] = comm;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

// This process's Wine prefix, from Linux; empty when it cannot be read.
inline std::string OwnPrefix()
{
    std::string environment;
    return FixtureFiles::ReadFileBytes(L"Z:\\proc\\self\\environ", &environment) ? PrefixOf(environment) : std::string();
}

// Seconds of processor time of Wine's server for this prefix so far; below
// zero when it cannot be found (not under Wine, or /proc cannot be read).
inline double WineServerSeconds()
{
    static std::wstring pid;
    if (pid.empty()) {
        auto found = FindLinuxProcesses({"wineserver"}, OwnPrefix(), nullptr);
        if (found.size() != 1)
            return -1;
        pid = found.begin()->first;
    }
    std::string stat;
    return FixtureFiles::ReadFileBytes(ProcPath(pid, L"stat"), &stat) ? StatSeconds(stat) : -1;
}

inline double FileTimeSeconds(const FILETIME &time)
{
    return ((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
}

inline double ProcessSeconds(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return -1;
    return FileTimeSeconds(kernel) + FileTimeSeconds(user);
}

// Processor time of one run of a client: the client's, its servers' (all of
// them together) and Wine's server's, in seconds; below zero when not known.
struct CRunCpu {
    double client = -1;
    double servers = -1;
    size_t serverCount = 0;
    double wineServer = -1;
    std::map<std::string, double> clientThreads;  // by thread name; under Wine only
};

// Watches the processes of one client run: Prepare just before the client is
// created, Start just after, Finish once it has ended.
class CWatch {
public:
    // clientName and serverName: the programs' file names
    // ("quenmoor-scan.exe", "RavoZazora-"); serverName matches every name it
    // starts.
    CWatch(std::string clientName, std::string serverName)
        : m_clientName(std::move(clientName)), m_serverName(std::move(serverName)), m_wine(UnderWine())
    {
        if (m_wine)
            m_prefix = OwnPrefix();
    }
    ~CWatch() { Stop(); }

    void Prepare()
    {
        if (!m_wine)
            return;
        // Processes that are there before the client are not its.
        m_seen.clear();
        FindLinuxProcesses({}, m_prefix, &m_seen);
        m_wineServerStart = WineServerSeconds();
    }

    void Start(HANDLE client, DWORD clientId)
    {
        m_client = client;
        m_clientId = clientId;
        m_stop = false;
        m_thread = std::thread([this] { m_wine ? WatchLinux() : WatchWindows(); });
    }

    CRunCpu Finish()
    {
        Stop();
        CRunCpu cpu;
        if (m_wine) {
            cpu.client = cpu.servers = 0;
            for (const auto &entry : m_linux) {
                if (entry.second.isClient)
                    cpu.client += entry.second.seconds;
                else {
                    cpu.servers += entry.second.seconds;
                    ++cpu.serverCount;
                }
            }
            cpu.clientThreads = m_threadSeconds;
            double end = WineServerSeconds();
            if (m_wineServerStart >= 0 && end >= 0)
                cpu.wineServer = end - m_wineServerStart;
        } else {
            cpu.client = ProcessSeconds(m_client);
            cpu.servers = 0;
            for (HANDLE server : m_servers) {
                double seconds = ProcessSeconds(server);
                if (seconds >= 0)
                    cpu.servers += seconds;
                CloseHandle(server);
                ++cpu.serverCount;
            }
            m_servers.clear();
        }
        m_linux.clear();
        m_threads.clear();
        m_threadSeconds.clear();
        return cpu;
    }

private:
    struct CLinuxProcess {
        HANDLE stat = INVALID_HANDLE_VALUE;
        bool isClient = false;
        double seconds = 0;
    };

    // One thread of the client: its stat and comm files, open, its name and
    // its time when last read.
    struct CLinuxThread {
        HANDLE stat = INVALID_HANDLE_VALUE;
        HANDLE comm = INVALID_HANDLE_VALUE;
        std::string name;
        double seconds = 0;
    };

    // The text of a /proc file held open, read again from its start; false
    // once the file cannot be read (its process or thread ended).
    static bool ReadAgain(HANDLE file, std::string *text)
    {
        char buffer[1024];
        OVERLAPPED at = {};
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer - 1, &got, &at) || got == 0)
            return false;
        text->assign(buffer, got);
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
            text->pop_back();
        return true;
    }

    static HANDLE OpenProc(const std::wstring &path)
    {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    }

    // Opens the client's threads not seen before and renames every one.
    void FindClientThreads(const std::wstring &pid)
    {
        WIN32_FIND_DATAW data;
        std::wstring tasks = ProcPath(pid, L"task");
        HANDLE find = FindFirstFileW((tasks + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return;
        do {
            std::wstring tid = data.cFileName;
            if (tid.empty() || tid.find_first_not_of(L"0123456789") != std::wstring::npos || m_threads.count(tid))
                continue;
            CLinuxThread thread;
            thread.stat = OpenProc(tasks + L"\\" + tid + L"\\stat");
            thread.comm = OpenProc(tasks + L"\\" + tid + L"\\comm");
            m_threads[tid] = thread;
        } while (FindNextFileW(find, &data));
        FindClose(find);
        for (auto &entry : m_threads)
            if (entry.second.comm != INVALID_HANDLE_VALUE)
                ReadAgain(entry.second.comm, &entry.second.name);
    }

    // Adds what each of the client's threads used since the last reading to
    // the tally of the name it has now.
    void ReadClientThreads()
    {
        for (auto &entry : m_threads) {
            CLinuxThread &thread = entry.second;
            std::string stat;
            if (thread.stat == INVALID_HANDLE_VALUE)
                continue;
            if (!ReadAgain(thread.stat, &stat)) {
                CloseHandle(thread.stat);
                thread.stat = INVALID_HANDLE_VALUE;
                if (thread.comm != INVALID_HANDLE_VALUE)
                    CloseHandle(thread.comm);
                thread.comm = INVALID_HANDLE_VALUE;
                continue;
            }
            double seconds = StatSeconds(stat);
            if (seconds > thread.seconds) {
                m_threadSeconds[thread.name.empty() ? "?" : thread.name] += seconds - thread.seconds;
                thread.seconds = seconds;
            }
        }
    }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto &entry : m_linux) {
            if (entry.second.stat != INVALID_HANDLE_VALUE)
                CloseHandle(entry.second.stat);
            entry.second.stat = INVALID_HANDLE_VALUE;
        }
        for (auto &entry : m_threads) {
            for (HANDLE *file : {&entry.second.stat, &entry.second.comm})
                if (*file != INVALID_HANDLE_VALUE)
                    CloseHandle(*file);
            entry.second.stat = entry.second.comm = INVALID_HANDLE_VALUE;
        }
    }

    bool ClientEnded() { return WaitForSingleObject(m_client, 0) == WAIT_OBJECT_0; }

    // Servers started by the client, each opened once so that its times can
    // be read after it ended.
    void WatchWindows()
    {
        std::map<DWORD, bool> opened;
        for (;;) {
            bool ended = ClientEnded();
            HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry = {};
            entry.dwSize = sizeof entry;
            for (BOOL more = snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry); more;
                 more = Process32NextW(snapshot, &entry)) {
                std::wstring name = entry.szExeFile;
                if (entry.th32ParentProcessID != m_clientId || opened.count(entry.th32ProcessID) ||
                    name.compare(0, m_serverName.size(), std::wstring(m_serverName.begin(), m_serverName.end())) != 0)
                    continue;
                opened[entry.th32ProcessID] = true;
                if (HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID))
                    m_servers.push_back(server);
            }
            if (snapshot != INVALID_HANDLE_VALUE)
                CloseHandle(snapshot);
            if (ended || m_stop)
                return;
            Sleep(20);
        }
    }

    // Every 10 ms the times of the processes found so far; new ones are
    // looked for every 100 ms. Each stat file stays open and is read again
    // from its start, which costs no request to Wine's server.
    void WatchLinux()
    {
        std::string clientComm = m_clientName.substr(0, 15);
        for (int tick = 0;; ++tick) {
            bool ended = ClientEnded();
            if (tick % 10 == 0 || ended) {
                for (const auto &found : FindLinuxProcesses({clientComm, m_serverName}, m_prefix, &m_seen)) {
                    CLinuxProcess process;
                    process.isClient = found.second == clientComm;
                    process.stat = CreateFileW(ProcPath(found.first, L"stat").c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
                    m_linux[found.first] = process;
                }
                for (const auto &entry : m_linux)
                    if (entry.second.isClient && entry.second.stat != INVALID_HANDLE_VALUE)
                        FindClientThreads(entry.first);
            }
            ReadClientThreads();
            for (auto &entry : m_linux) {
                CLinuxProcess &process = entry.second;
                if (process.stat == INVALID_HANDLE_VALUE)
                    continue;
                char text[1024];
                OVERLAPPED at = {};
                DWORD got = 0;
                if (!ReadFile(process.stat, text, sizeof text - 1, &got, &at) || got == 0) {
                    // Ended: its last reading stands.
                    CloseHandle(process.stat);
                    process.stat = INVALID_HANDLE_VALUE;
                    continue;
                }
                double seconds = StatSeconds(std::string(text, got));
                if (seconds >= process.seconds)
                    process.seconds = seconds;
            }
            if (ended || m_stop)
                return;
            Sleep(10);
        }
    }

    std::string m_clientName, m_serverName;
    bool m_wine;
    std::string m_prefix;
    HANDLE m_client = nullptr;
    DWORD m_clientId = 0;
    double m_wineServerStart = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<HANDLE> m_servers;
    std::map<std::wstring, CLinuxProcess> m_linux;
    std::map<std::wstring, bool> m_seen;
    std::map<std::wstring, CLinuxThread> m_threads;  // the client's, by Linux thread id
    std::map<std::string, double> m_threadSeconds;
};

}  // namespace ProcessCpu
