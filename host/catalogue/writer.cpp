// The write-behind thread and its retries.
#include "host/catalogue/writer.h"

#include <algorithm>
#include <cstdio>

#include "host/base/threadname.h"
#include "host/text/utf8.h"

namespace ScanHost {

CCatalogueWriter::CCatalogueWriter(CCatalogue &catalogue, std::chrono::milliseconds window,
                                   std::function<void(const std::string &)> warn)
    : m_catalogue(catalogue), m_window(window), m_warn(std::move(warn)), m_thread([this] { Run(); })
{
}

CCatalogueWriter::~CCatalogueWriter()
{
    std::string error;
    Finish(&error);
}

void CCatalogueWriter::Put(const CModuleEntry &entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(entry);
    m_changed.notify_one();
}

void CCatalogueWriter::Drop(const std::vector<std::string> &paths)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropped.insert(m_dropped.end(), paths.begin(), paths.end());
    m_changed.notify_one();
}

bool CCatalogueWriter::Finish(std::string *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finished)
            return true;
        m_finished = m_finishing = true;
        m_changed.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
    for (;;) {
        std::string reason;
        bool written = m_catalogue.Update(std::vector<CModuleEntry>(), &reason) && m_catalogue.Write(&reason);
        Note(written, true, reason);
        if (written)
            return true;
        const Clock::time_point end = m_failingSince + m_window;
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            char tried[32];
            snprintf(tried, sizeof tried, " (tried again for %g s)", m_window.count() / 1000.0);
            *error = reason + tried;
            return false;
        }
        // A pause between tries; nothing else is waited for.
        std::this_thread::sleep_for(std::min<Clock::duration>(m_retryAt - now, end - now));
    }
}

void CCatalogueWriter::Run()
{
    NameThisThread(L"qm catalogue");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto ready = [this] { return m_finishing || !m_pending.empty() || !m_dropped.empty(); };
        if (m_failing)
            m_changed.wait_until(lock, m_retryAt, ready);
        else
            m_changed.wait(lock, ready);
        if (m_finishing && m_pending.empty() && m_dropped.empty())
            return;
        std::vector<CModuleEntry> batch;
        std::vector<std::string> dropped;
        batch.swap(m_pending);
        dropped.swap(m_dropped);
        const bool retry = m_failing && Clock::now() >= m_retryAt;
        lock.unlock();
        std::string error;
        bool written = WriteBatch(batch, dropped, retry, &error);
        Note(written, retry, error);
        lock.lock();
    }
}

bool CCatalogueWriter::WriteBatch(const std::vector<CModuleEntry> &batch, const std::vector<std::string> &dropped,
                                  bool retry, std::string *error)
{
    // Each call writes what the ones before it could not.
    if (!dropped.empty())
        m_catalogue.Remove(dropped, error);
    bool written = m_catalogue.Update(batch, error);
    // A document that could not be folded is behind its journal: tried again in turn.
    if (written && retry && !m_catalogue.FoldError().empty())
        written = m_catalogue.Write(error);
    if (written && !m_catalogue.FoldError().empty()) {
        written = false;
        *error = m_catalogue.FoldError();
    }
    return written;
}

void CCatalogueWriter::Note(bool written, bool retried, const std::string &error)
{
    if (written) {
        if (m_failing)
            m_warn("the catalogue \"" + ToUtf8(m_catalogue.Path()) + "\" is written again; nothing was lost");
        m_failing = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!m_failing) {
        m_failing = true;
        m_failingSince = now;
        m_pause = kFirstPause;
        m_retryAt = now + m_pause;
        m_warn(error + "; the entries are kept and writing is tried again");
    } else if (retried) {
        m_pause = std::min<std::chrono::milliseconds>(m_pause * 2, kLongestPause);
        m_retryAt = now + m_pause;
    }
}

}  // namespace ScanHost
