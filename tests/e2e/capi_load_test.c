/* A host built with another compiler: loads quenmoor.dll with LoadLibraryW
 * and takes its functions with GetProcAddress alone (quenmoor.h only for its
 * types and macros), then drives a scan of fixture plug-ins. A plain module
 * sorts before one that hangs in its entry point, scanned by one server with
 * a timeout of a minute, so that only a cancel ends the run early. Each case
 * ends with qm_scan_destroy and FreeLibrary, which must not fault: no thread
 * of the DLL may still run.
 *
 * Usage: capi_load_test <case>; the cases are listed in the table at the end.
 * Prints each failure and exits with 1 when there was any.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi_support.h"
#include "quenmoor.h"

/* The DLL's functions, as a host without its import library has them. */
static struct {
    int(QM_CALL *api_version)(void);
    qm_scan *(QM_CALL *create)(void);
    int(QM_CALL *add_path)(qm_scan *, const char *);
    int(QM_CALL *set_option)(qm_scan *, const char *, const char *);
    int(QM_CALL *start)(qm_scan *, qm_event_fn, void *);
    void(QM_CALL *cancel)(qm_scan *);
    int(QM_CALL *skip)(qm_scan *, const char *);
    int(QM_CALL *wait)(qm_scan *, unsigned int);
    const char *(QM_CALL *error)(qm_scan *);
    void(QM_CALL *destroy)(qm_scan *);
} qm;

static HMODULE dll;

/* Loads quenmoor.dll from this program's folder; 0 when it or one of its
 * functions cannot be had. */
static int load_dll(void)
{
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH * 2);
    wchar_t *slash = wcsrchr(path, L'\\');
    if (length == 0 || length >= MAX_PATH * 2 - 16 || !slash)
        return 0;
    wcscpy(slash + 1, L"quenmoor.dll");
    dll = LoadLibraryW(path);
    if (!dll) {
        qmt_fail("LoadLibraryW(quenmoor.dll) failed (%lu)", GetLastError());
        return 0;
    }
    struct {
        const char *name;
        FARPROC *to;
    } functions[] = {
        {"qm_api_version", (FARPROC *)&qm.api_version}, {"qm_scan_create", (FARPROC *)&qm.create},
        {"qm_scan_add_path", (FARPROC *)&qm.add_path},  {"qm_scan_set_option", (FARPROC *)&qm.set_option},
        {"qm_scan_start", (FARPROC *)&qm.start},        {"qm_scan_cancel", (FARPROC *)&qm.cancel},
        {"qm_scan_wait", (FARPROC *)&qm.wait},          {"qm_scan_error", (FARPROC *)&qm.error},
        {"qm_scan_destroy", (FARPROC *)&qm.destroy},    {"qm_scan_skip", (FARPROC *)&qm.skip},
    };
    int found = 1;
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        *functions[i].to = GetProcAddress(dll, functions[i].name);
        if (!*functions[i].to) {
            qmt_fail("quenmoor.dll does not export %s", functions[i].name);
            found = 0;
        }
    }
    return found;
}

/* The scan servers this process started that still run, waiting up to
 * wait_ms for each to end; at most size of their ids go to ids. */
static int running_servers(DWORD wait_ms, DWORD *ids, int size)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        qmt_fail("cannot list the processes (%lu)", GetLastError());
        return 0;
    }
    int running = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsnicmp(entry.szExeFile, L"RavoZazora-", 11))
            continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process && WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0) {
            CloseHandle(process);
            continue;
        }
        if (process)
            CloseHandle(process);
        if (running < size)
            ids[running] = entry.th32ProcessID;
        ++running;
    }
    CloseHandle(snapshot);
    return running;
}

/* What on_event does once the module that hangs has started. */
enum at_hang { AT_HANG_SIGNAL, AT_HANG_CANCEL, AT_HANG_SKIP };

struct run {
    qm_scan *scan;
    struct qmt_events events;
    enum at_hang at_hang;
    HANDLE hang_started;  /* set once the module that hangs has started */
    int servers_at_hang;  /* servers of ours that ran then (AT_HANG_CANCEL) */
    int wait_in_event;    /* what qm_scan_wait returned there */
    int skip_hang;        /* what qm_scan_skip of the module that hangs returned there (AT_HANG_SKIP) */
    int skip_waiting;     /* and of a module not started yet */
    DWORD slow_ms;        /* how long each "finished" event takes */
    wchar_t folder[MAX_PATH], plugins[MAX_PATH];
};

static const char hang_name[] = "birch";
static const char hang_file[] = "birch.dll";

static void QM_CALL on_event(void *user, const char *event_json, size_t length)
{
    struct run *run = user;
    qmt_record(&run->events, event_json, length);
    if (qmt_is(event_json, "started") && qmt_names_file(event_json, hang_file)) {
        if (run->at_hang == AT_HANG_CANCEL) {
            DWORD ids[8];
            run->servers_at_hang = running_servers(0, ids, 8);
            run->wait_in_event = qm.wait(run->scan, QM_INFINITE);
            qm.destroy(run->scan); /* not allowed here: does nothing */
            qm.cancel(run->scan);
        }
        if (run->at_hang == AT_HANG_SKIP) {
            char path[MAX_PATH * 3];
            wchar_t wide[MAX_PATH];
            qmt_join(wide, MAX_PATH, run->plugins, "cedar.dll");
            qmt_utf8(path, sizeof path, wide);
            run->skip_waiting = qm.skip(run->scan, path);
            qmt_join(wide, MAX_PATH, run->plugins, hang_file);
            qmt_utf8(path, sizeof path, wide);
            run->skip_hang = qm.skip(run->scan, path);
        }
        SetEvent(run->hang_started);
    }
    if (run->slow_ms && qmt_is(event_json, "finished"))
        Sleep(run->slow_ms);
}

/* A new scan of a new folder holding the plug-ins named (each "name" or
 * "name|config"), into a catalogue beside it, with a minute's timeout. */
static int prepare(struct run *run, const char *const *plugins, size_t count, const char *jobs)
{
    char utf8[MAX_PATH * 3];
    memset(run, 0, sizeof *run);
    run->hang_started = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!run->hang_started || !qmt_make_temp_folder(run->folder, MAX_PATH)) {
        qmt_fail("cannot make an event or a temporary folder");
        return 0;
    }
    qmt_join(run->plugins, MAX_PATH, run->folder, "plug-ins");
    if (!qmt_make_folder(run->plugins))
        return 0;
    for (size_t i = 0; i < count; ++i) {
        char name[64];
        const char *bar = strchr(plugins[i], '|');
        snprintf(name, sizeof name, "%.*s", bar ? (int)(bar - plugins[i]) : (int)strlen(plugins[i]), plugins[i]);
        if (!qmt_stage(run->plugins, qmt_platform, "fx_effect", name, bar ? bar + 1 : ""))
            return 0;
    }
    run->scan = qm.create();
    if (!run->scan) {
        qmt_fail("qm_scan_create returned NULL");
        return 0;
    }
    wchar_t catalogue[MAX_PATH];
    qmt_join(catalogue, MAX_PATH, run->folder, "catalogue.json");
    qmt_utf8(utf8, sizeof utf8, catalogue);
    int ok = qm.set_option(run->scan, "catalogue", utf8) == 0 && qm.set_option(run->scan, "timeout", "60") == 0 &&
             qm.set_option(run->scan, "jobs", jobs) == 0;
    qmt_utf8(utf8, sizeof utf8, run->plugins);
    ok = ok && qm.add_path(run->scan, utf8) == 0;
    if (!ok)
        qmt_fail("an option or the plug-in folder is refused: %s", qm.error(run->scan));
    return ok;
}

static void finish(struct run *run)
{
    if (run->scan)
        qm.destroy(run->scan);
    run->scan = NULL;
    qmt_events_free(&run->events);
    if (run->hang_started)
        CloseHandle(run->hang_started);
    if (run->folder[0])
        qmt_remove_tree(run->folder);
}

/* The plain module first, then the one that hangs in its entry point. */
static const char *const plain_then_hang[] = {"alder|name=Alder\n", "birch|hang=entry\ntracePid=1\n"};

/* Waits for the run, which was cancelled, to end with 4 within 20 s; on a
 * time out cancels again and waits for good. */
static void expect_cancelled_end(struct run *run)
{
    int code = qm.wait(run->scan, 20000);
    if (code == QM_RUNNING) {
        qmt_fail("the cancelled run still runs after 20 s");
        qm.cancel(run->scan);
        code = qm.wait(run->scan, QM_INFINITE);
    }
    if (code != QM_EXIT_CANCELLED)
        qmt_fail("the cancelled run ended with %d in place of 4: %s", code, qm.error(run->scan));
}

/* After a run cancelled while the module that hangs was scanned: the plain
 * one finished and is in the catalogue, the one that hangs neither, and no
 * server of ours runs. */
static void expect_plain_kept(struct run *run)
{
    qmt_check_sequence(&run->events, QM_EXIT_CANCELLED, 1);
    qmt_check(qmt_finished(&run->events, "alder.dll") != NULL, "the plain module did not finish");
    qmt_check(qmt_finished(&run->events, hang_file) == NULL, "the module that hangs finished");
    wchar_t path[MAX_PATH];
    qmt_join(path, MAX_PATH, run->folder, "catalogue.json");
    char *catalogue = qmt_read_file(path);
    if (!catalogue) {
        qmt_fail("the catalogue cannot be read");
    } else {
        char *entry = qmt_catalogue_entry(catalogue, "alder.dll");
        qmt_check(entry && qmt_has_text(entry, "outcome", "ok"), "the catalogue lost the plain module");
        free(entry);
        qmt_check(!qmt_names_file(catalogue, hang_file), "the catalogue has an entry for the module that hangs");
        free(catalogue);
    }
    DWORD ids[8];
    int left = running_servers(5000, ids, 8);
    if (left)
        qmt_fail("%d scan servers of this process still run, e.g. process %lu", left, ids[0]);
}

/* Bad usage, each answered with 2 and a reason; start twice; and a scan
 * started again once its run has ended. */
static void case_usage(void)
{
    qmt_check(qm.api_version() == QM_API_VERSION, "qm_api_version is not QM_API_VERSION");
    struct run run;
    if (!prepare(&run, plain_then_hang, 2, "1")) {
        finish(&run);
        return;
    }
    static const char *const bad[][2] = {
        {"no-such-option", "1"}, {"jobs", "many"}, {"jobs", "0"}, {"timeout", "-1"}, {"rescan", "yes"}, {"catalogue", ""},
        {"standard-folders", "yes"},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        int code = qm.set_option(run.scan, bad[i][0], bad[i][1]);
        if (code != 2 || !strstr(qm.error(run.scan), bad[i][0]))
            qmt_fail("option %s=\"%s\" gave %d with the reason \"%s\"", bad[i][0], bad[i][1], code,
                     qm.error(run.scan));
    }
    qmt_check(qm.set_option(run.scan, NULL, "1") == 2 && qm.error(run.scan)[0], "a NULL option name is taken");
    qmt_check(qm.set_option(run.scan, "jobs", NULL) == 2 && qm.error(run.scan)[0], "a NULL option value is taken");
    qmt_check(qm.set_option(run.scan, "jobs", "1") == 0 && !qm.error(run.scan)[0],
              "a good option after a bad one keeps the reason");

    char missing[MAX_PATH * 3];
    wchar_t missing_path[MAX_PATH];
    qmt_join(missing_path, MAX_PATH, run.folder, "no-such-folder");
    qmt_utf8(missing, sizeof missing, missing_path);
    qmt_check(qm.add_path(run.scan, missing) == 2 && qm.error(run.scan)[0], "a missing path is taken");
    qmt_check(qm.add_path(run.scan, NULL) == 2, "a NULL path is taken");
    qmt_check(qm.wait(run.scan, 0) == 2 && qm.error(run.scan)[0], "a scan never started is waited for");

    qmt_check(qm.add_path(NULL, missing) == 2 && qm.set_option(NULL, "jobs", "1") == 2 &&
                  qm.start(NULL, on_event, &run) == 2 && qm.wait(NULL, 0) == 2,
              "a NULL scan is not bad usage");
    qmt_check(qm.error(NULL) && qm.error(NULL)[0], "qm_scan_error(NULL) gives no reason");
    int code;
    qm_scan *empty = qm.create();
    if (empty) {
        qmt_check(qm.start(empty, on_event, &run) == 2 && qm.error(empty)[0], "a scan of no path is started");
        /* The standard folders are something to scan, whichever of them
         * exist here. */
        wchar_t standard_path[MAX_PATH];
        char standard[MAX_PATH * 3];
        qmt_join(standard_path, MAX_PATH, run.folder, "standard.json");
        qmt_utf8(standard, sizeof standard, standard_path);
        qmt_check(qm.set_option(empty, "catalogue", standard) == 0 && qm.set_option(empty, "standard-folders", "1") == 0,
                  "the standard folders are not an option");
        code = qm.start(empty, NULL, NULL);
        qmt_check(code == 0, "a scan of the standard folders alone is refused");
        if (code == 0)
            qmt_check(qm.wait(empty, QM_INFINITE) == 0, "a scan of the standard folders alone fails");
        qm.destroy(empty);
    }
    qm.cancel(NULL);
    qm.destroy(NULL);

    code = qm.start(run.scan, on_event, &run);
    if (code != 0) {
        qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
        finish(&run);
        return;
    }
    code = qm.start(run.scan, on_event, &run);
    if (code != 2 || !qm.error(run.scan)[0])
        qmt_fail("starting a running scan gave %d with the reason \"%s\"", code, qm.error(run.scan));
    if (WaitForSingleObject(run.hang_started, 60000) != WAIT_OBJECT_0)
        qmt_fail("the module that hangs never started");
    qm.cancel(run.scan);
    expect_cancelled_end(&run);
    expect_plain_kept(&run);

    /* Again: the plain module is kept, the one that hangs is scanned anew. */
    qmt_events_free(&run.events);
    ResetEvent(run.hang_started);
    code = qm.start(run.scan, on_event, &run);
    if (code != 0) {
        qmt_fail("qm_scan_start after a finished run returned %d: %s", code, qm.error(run.scan));
    } else {
        if (WaitForSingleObject(run.hang_started, 60000) != WAIT_OBJECT_0)
            qmt_fail("the module that hangs never started in the second run");
        qm.cancel(run.scan);
        expect_cancelled_end(&run);
        qmt_check_sequence(&run.events, QM_EXIT_CANCELLED, 1);
        if (run.events.count && (qmt_number(run.events.lines[0], "kept") != 1 ||
                                 qmt_number(run.events.lines[0], "toScan") != 1))
            qmt_fail("the second run does not keep one module and scan one: %s", run.events.lines[0]);
    }
    finish(&run);
}

/* on_event cancels the run when the module that hangs starts; qm_scan_wait
 * from there returns at once, and qm_scan_destroy does nothing. */
static void case_cancel_in_event(void)
{
    struct run run;
    if (prepare(&run, plain_then_hang, 2, "1")) {
        run.at_hang = AT_HANG_CANCEL;
        int code = qm.start(run.scan, on_event, &run);
        if (code != 0) {
            qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
        } else {
            expect_cancelled_end(&run);
            qmt_check(WaitForSingleObject(run.hang_started, 0) == WAIT_OBJECT_0, "the module that hangs never started");
            if (run.wait_in_event != QM_RUNNING)
                qmt_fail("qm_scan_wait in on_event returned %d in place of QM_RUNNING", run.wait_in_event);
            if (run.servers_at_hang < 1)
                qmt_fail("no scan server of this process was found running while the run went on");
            expect_plain_kept(&run);
        }
    }
    finish(&run);
}

/* The lines of a fixture's trace; NULL when it has none yet. */
static char *read_trace(const wchar_t *plugins, const char *name)
{
    char file[64];
    wchar_t path[MAX_PATH];
    snprintf(file, sizeof file, "%s.trace", name);
    qmt_join(path, MAX_PATH, plugins, file);
    return qmt_read_file(path);
}

/* Waits, by the folder's change notifications, until the trace of the module
 * that hangs says so, for at most 30 s; returns the id of the process that
 * hangs (0 when none came). */
static DWORD wait_for_hang(const wchar_t *plugins)
{
    HANDLE change = FindFirstChangeNotificationW(plugins, FALSE,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                                     FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change == INVALID_HANDLE_VALUE) {
        qmt_fail("cannot watch the plug-in folder (%lu)", GetLastError());
        return 0;
    }
    DWORD pid = 0, deadline = GetTickCount() + 30000;
    for (;;) {
        char *trace = read_trace(plugins, hang_name);
        const char *line = trace ? strstr(trace, "\npid ") : NULL;
        int hangs = trace && strstr(trace, "hang entry") != NULL;
        if (hangs && line)
            pid = strtoul(line + 5, NULL, 10);
        free(trace);
        DWORD now = GetTickCount();
        if (hangs || (LONG)(deadline - now) <= 0 ||
            WaitForSingleObject(change, deadline - now) != WAIT_OBJECT_0 || !FindNextChangeNotification(change))
            break;
    }
    FindCloseChangeNotification(change);
    if (!pid)
        qmt_fail("the module that hangs never said it hangs, with its process");
    return pid;
}

struct canceller {
    struct run *run;
    HANDLE hung_process; /* the server that hangs, once the cancel went out */
};

static DWORD WINAPI cancel_thread(void *parameter)
{
    struct canceller *canceller = parameter;
    if (WaitForSingleObject(canceller->run->hang_started, 60000) != WAIT_OBJECT_0) {
        qmt_fail("the module that hangs never started");
    } else {
        DWORD pid = wait_for_hang(canceller->run->plugins);
        if (pid) {
            canceller->hung_process = OpenProcess(SYNCHRONIZE, FALSE, pid);
            qmt_check(canceller->hung_process != NULL, "the process that hangs cannot be opened");
        }
    }
    qm.cancel(canceller->run->scan);
    return 0;
}

/* A thread of the host's cancels the run once the plug-in hangs in its
 * server; the server that hangs is ended. */
static void case_cancel_from_thread(void)
{
    struct run run;
    struct canceller canceller = {&run, NULL};
    HANDLE thread;
    if (prepare(&run, plain_then_hang, 2, "1")) {
        int code = qm.start(run.scan, on_event, &run);
        if (code != 0) {
            qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
        } else if (!(thread = CreateThread(NULL, 0, cancel_thread, &canceller, 0, NULL))) {
            qmt_fail("cannot start a thread");
            qm.cancel(run.scan);
        } else {
            if (WaitForSingleObject(thread, 120000) != WAIT_OBJECT_0)
                qmt_fail("the cancelling thread never ended");
            CloseHandle(thread);
            expect_cancelled_end(&run);
            if (canceller.hung_process) {
                qmt_check(WaitForSingleObject(canceller.hung_process, 5000) == WAIT_OBJECT_0,
                          "the server that hung still runs");
                CloseHandle(canceller.hung_process);
            }
            expect_plain_kept(&run);
        }
    }
    finish(&run);
}

/* qm_scan_destroy of a running scan cancels it and waits: "done" came last,
 * cancelled, and no server of ours is left. */
static void case_destroy_running(void)
{
    struct run run;
    if (prepare(&run, plain_then_hang, 2, "1")) {
        int code = qm.start(run.scan, on_event, &run);
        if (code != 0) {
            qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
        } else {
            qmt_check(WaitForSingleObject(run.hang_started, 60000) == WAIT_OBJECT_0,
                      "the module that hangs never started");
            qm.destroy(run.scan);
            run.scan = NULL;
            expect_plain_kept(&run);
        }
    }
    finish(&run);
}

/* A callback that takes its time over every "finished" event: every module
 * still finishes, each event once, "done" last. */
static void case_slow_callback(void)
{
    static const char *const plain[] = {"alder|name=Alder\n", "birch|name=Birch\n", "cedar|name=Cedar\n",
                                        "dogwood|name=Dogwood\n"};
    struct run run;
    if (prepare(&run, plain, 4, "2")) {
        run.slow_ms = 700;
        int code = qm.start(run.scan, on_event, &run);
        if (code != 0) {
            qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
        } else {
            code = qm.wait(run.scan, QM_INFINITE);
            if (code != QM_EXIT_ALL_SCANNED)
                qmt_fail("the run ended with %d in place of 0: %s", code, qm.error(run.scan));
            qmt_check_sequence(&run.events, QM_EXIT_ALL_SCANNED, 0);
            for (size_t i = 0; i < 4; ++i) {
                char file[64];
                snprintf(file, sizeof file, "%.*s.dll", (int)(strchr(plain[i], '|') - plain[i]), plain[i]);
                if (!qmt_finished(&run.events, file))
                    qmt_fail("no \"finished\" event for %s", file);
            }
        }
    }
    finish(&run);
}

/* The module that hangs skipped from on_event, with a minute's timeout: it
 * finishes at once as skipped, no failure; the module after it is scanned;
 * the catalogue keeps the others and has no entry for it; a skip of a module
 * not in flight does nothing and says so; the next run scans it again. */
static void case_skip(void)
{
    static const char *const plain_hang_plain[] = {"alder|name=Alder\n", "birch|hang=entry\n", "cedar|name=Cedar\n"};
    struct run run;
    if (!prepare(&run, plain_hang_plain, 3, "1")) {
        finish(&run);
        return;
    }
    run.at_hang = AT_HANG_SKIP;
    qmt_check(qm.skip(NULL, "x") == 2 && qm.skip(run.scan, NULL) == 2, "a NULL scan or path is not bad usage");
    qmt_check(qm.skip(run.scan, "C:\\x.dll") == QM_NOT_IN_FLIGHT, "a skip before any run is taken");
    for (int round = 0; round < 2; ++round) {
        qmt_events_free(&run.events);
        run.skip_hang = run.skip_waiting = -1;
        int code = qm.start(run.scan, on_event, &run);
        if (code != 0) {
            qmt_fail("qm_scan_start returned %d: %s", code, qm.error(run.scan));
            break;
        }
        code = qm.wait(run.scan, 120000);
        if (code != QM_EXIT_ALL_SCANNED)
            qmt_fail("round %d: the run ended with %d in place of 0: %s", round, code, qm.error(run.scan));
        if (code == QM_RUNNING) {
            qm.cancel(run.scan);
            qm.wait(run.scan, QM_INFINITE);
            break;
        }
        qmt_check_sequence(&run.events, QM_EXIT_ALL_SCANNED, 0);
        if (run.skip_hang != 0)
            qmt_fail("round %d: qm_scan_skip of the module in flight returned %d", round, run.skip_hang);
        if (run.skip_waiting != QM_NOT_IN_FLIGHT)
            qmt_fail("round %d: qm_scan_skip of a module not started returned %d", round, run.skip_waiting);
        const char *skipped = qmt_finished(&run.events, hang_file);
        if (!skipped || !qmt_has_text(skipped, "outcome", "skipped") || !strstr(skipped, "\"skipped after "))
            qmt_fail("round %d: the module that hangs did not finish as skipped: %s", round,
                     skipped ? skipped : "(no event)");
        const char *done = run.events.count ? run.events.lines[run.events.count - 1] : "";
        if (qmt_number(done, "skipped") != 1)
            qmt_fail("round %d: the done event does not count one skipped module: %s", round, done);
        /* The first round scans all three; the second keeps the two and
         * scans the skipped one again. */
        if (run.events.count && qmt_number(run.events.lines[0], "toScan") != (round == 0 ? 3 : 1))
            qmt_fail("round %d: the run does not scan what it should: %s", round, run.events.lines[0]);
        if (round == 0)
            qmt_check(qmt_finished(&run.events, "cedar.dll") && qmt_has_text(qmt_finished(&run.events, "cedar.dll"),
                                                                            "outcome", "ok"),
                      "the module after the skipped one was not scanned");
        wchar_t path[MAX_PATH];
        qmt_join(path, MAX_PATH, run.folder, "catalogue.json");
        char *catalogue = qmt_read_file(path);
        if (!catalogue) {
            qmt_fail("the catalogue cannot be read");
            continue;
        }
        for (size_t i = 0; i < 2; ++i) {
            char *entry = qmt_catalogue_entry(catalogue, i == 0 ? "alder.dll" : "cedar.dll");
            qmt_check(entry && qmt_has_text(entry, "outcome", "ok"), "the catalogue lost a module scanned");
            free(entry);
        }
        qmt_check(!qmt_names_file(catalogue, hang_file), "the catalogue has an entry for the skipped module");
        free(catalogue);
    }
    char path[MAX_PATH * 3];
    wchar_t wide[MAX_PATH];
    qmt_join(wide, MAX_PATH, run.plugins, hang_file);
    qmt_utf8(path, sizeof path, wide);
    qmt_check(qm.skip(run.scan, path) == QM_NOT_IN_FLIGHT, "a skip after the run is taken");
    finish(&run);
}

static const struct {
    const char *name;
    void (*run)(void);
} cases[] = {
    {"usage", case_usage},
    {"cancel-in-event", case_cancel_in_event},
    {"cancel-from-thread", case_cancel_from_thread},
    {"destroy-running", case_destroy_running},
    {"slow-callback", case_slow_callback},
    {"skip", case_skip},
};

int main(int argc, char **argv)
{
    for (size_t i = 0; argc == 2 && i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(argv[1], cases[i].name))
            continue;
        if (load_dll())
            cases[i].run();
        if (dll && !FreeLibrary(dll))
            qmt_fail("FreeLibrary failed (%lu)", GetLastError());
        if (qmt_failures()) {
            printf("%s: %d failures\n", cases[i].name, qmt_failures());
            return 1;
        }
        printf("%s: passed\n", cases[i].name);
        return 0;
    }
    fprintf(stderr, "usage: capi_load_test <case>; the cases:");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        fprintf(stderr, " %s", cases[i].name);
    fputc('\n', stderr);
    return 2;
}
