/* Staging fixtures, recording events and checking them, for the C programs
 * that test quenmoor.dll. */
#include "capi_support.h"

#include <windows.h>

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *const qmt_platform = QMT_PLATFORM;
const char *const qmt_peer_platform = QMT_PEER_PLATFORM;

static int failures;

void qmt_fail(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("FAILED: ", stdout);
    vprintf(format, arguments);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(arguments);
    ++failures;
}

int qmt_failures(void)
{
    return failures;
}

int qmt_check(int condition, const char *what)
{
    if (!condition)
        qmt_fail("%s", what);
    return condition;
}

int qmt_make_temp_folder(wchar_t *out, size_t size)
{
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH)
        return 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        _snwprintf(out, size, L"%sqm-capi-%lu-%lu-%d", temp, GetCurrentProcessId(), GetTickCount(), attempt);
        out[size - 1] = 0;
        if (CreateDirectoryW(out, NULL))
            return 1;
    }
    return 0;
}

int qmt_make_folder(const wchar_t *path)
{
    return CreateDirectoryW(path, NULL) != 0;
}

void qmt_remove_tree(const wchar_t *folder)
{
    wchar_t pattern[MAX_PATH * 2];
    _snwprintf(pattern, MAX_PATH * 2, L"%s\\*", folder);
    pattern[MAX_PATH * 2 - 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!wcscmp(found.cFileName, L".") || !wcscmp(found.cFileName, L".."))
                continue;
            wchar_t path[MAX_PATH * 2];
            _snwprintf(path, MAX_PATH * 2, L"%s\\%s", folder, found.cFileName);
            path[MAX_PATH * 2 - 1] = 0;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                qmt_remove_tree(path);
            else
                DeleteFileW(path);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder);
}

void qmt_join(wchar_t *out, size_t size, const wchar_t *folder, const char *name)
{
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, MAX_PATH))
        wide[0] = 0;
    _snwprintf(out, size, L"%s\\%s", folder, wide);
    out[size - 1] = 0;
}

void qmt_utf8(char *out, size_t size, const wchar_t *text)
{
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)size, NULL, NULL))
        out[0] = 0;
}

/* The full Windows path of a fixture DLL given by its build folder (a CMake
 * path, which under Wine is a Unix one that the system maps to a drive). */
static void fixture_path(wchar_t *out, size_t size, const char *platform, const char *variant)
{
    const char *folder = !strcmp(platform, qmt_platform) ? QMT_FIXTURE_DIR :
#ifdef QMT_PEER_FIXTURE_DIR
                                                         QMT_PEER_FIXTURE_DIR;
#else
                                                         "no-peer-build";
#endif
    char built[MAX_PATH * 2];
    wchar_t wide[MAX_PATH * 2];
    snprintf(built, sizeof built, "%s/%s.dll", folder, variant);
    if (!MultiByteToWideChar(CP_UTF8, 0, built, -1, wide, MAX_PATH * 2) ||
        !GetFullPathNameW(wide, (DWORD)size, out, NULL))
        out[0] = 0;
}

int qmt_write_file(const wchar_t *path, const char *bytes)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD length = (DWORD)strlen(bytes), written = 0;
    BOOL ok = WriteFile(file, bytes, length, &written, NULL) && written == length;
    CloseHandle(file);
    return ok;
}

int qmt_stage(const wchar_t *folder, const char *platform, const char *variant, const char *name,
              const char *config)
{
    wchar_t source[MAX_PATH * 2], target[MAX_PATH * 2];
    char file[MAX_PATH];
    fixture_path(source, MAX_PATH * 2, platform, variant);
    snprintf(file, sizeof file, "%s.dll", name);
    qmt_join(target, MAX_PATH * 2, folder, file);
    if (!CopyFileW(source, target, FALSE)) {
        qmt_fail("cannot copy the fixture %s of %s (%lu)", variant, platform, GetLastError());
        return 0;
    }
    snprintf(file, sizeof file, "%s.cfg", name);
    qmt_join(target, MAX_PATH * 2, folder, file);
    if (!qmt_write_file(target, config)) {
        qmt_fail("cannot write the config of %s", name);
        return 0;
    }
    return 1;
}

char *qmt_read_file(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    LARGE_INTEGER size;
    char *text = NULL;
    DWORD got = 0;
    if (GetFileSizeEx(file, &size) && size.QuadPart < (1 << 30) &&
        (text = malloc((size_t)size.QuadPart + 1)) != NULL) {
        if (!ReadFile(file, text, (DWORD)size.QuadPart, &got, NULL) || got != size.QuadPart) {
            free(text);
            text = NULL;
        } else {
            text[got] = 0;
        }
    }
    CloseHandle(file);
    return text;
}

void QM_CALL qmt_record(void *user, const char *event_json, size_t length)
{
    struct qmt_events *events = user;
    if (events->count == events->capacity) {
        size_t capacity = events->capacity ? events->capacity * 2 : 16;
        char **lines = realloc(events->lines, capacity * sizeof *lines);
        if (!lines) {
            events->out_of_memory = 1;
            return;
        }
        events->lines = lines;
        events->capacity = capacity;
    }
    char *copy = malloc(length + 1);
    if (!copy) {
        events->out_of_memory = 1;
        return;
    }
    memcpy(copy, event_json, length);
    copy[length] = 0;
    if (strlen(copy) != length || event_json[length] != 0)
        qmt_fail("event of %lu bytes holds a NUL or is not NUL-ended: %s", (unsigned long)length, copy);
    events->lines[events->count++] = copy;
}

void qmt_events_free(struct qmt_events *events)
{
    for (size_t i = 0; i < events->count; ++i)
        free(events->lines[i]);
    free(events->lines);
    memset(events, 0, sizeof *events);
}

int qmt_events_save(const struct qmt_events *events, const char *path)
{
    wchar_t wide[MAX_PATH * 2];
    if (!MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH * 2))
        return 0;
    FILE *file = _wfopen(wide, L"wb");
    if (!file)
        return 0;
    for (size_t i = 0; i < events->count; ++i)
        fprintf(file, "%s\n", events->lines[i]);
    return fclose(file) == 0;
}

/* Where the value of the first key of that name starts in json (after its
 * colon and any spaces); NULL when there is no such key. */
static const char *value_of(const char *json, const char *key)
{
    char quoted[128];
    snprintf(quoted, sizeof quoted, "\"%s\"", key);
    for (const char *at = strstr(json, quoted); at; at = strstr(at + 1, quoted)) {
        const char *value = at + strlen(quoted);
        while (*value == ' ')
            ++value;
        if (*value != ':')
            continue;
        ++value;
        while (*value == ' ')
            ++value;
        return value;
    }
    return NULL;
}

int qmt_is(const char *event_json, const char *kind)
{
    return qmt_has_text(event_json, "event", kind);
}

long qmt_number(const char *json, const char *key)
{
    const char *value = value_of(json, key);
    return value && *value >= '0' && *value <= '9' ? strtol(value, NULL, 10) : -1;
}

int qmt_has_text(const char *json, const char *key, const char *value)
{
    const char *at = value_of(json, key);
    size_t length = strlen(value);
    return at && at[0] == '"' && !strncmp(at + 1, value, length) && at[length + 1] == '"';
}

int qmt_has_literal(const char *json, const char *key, const char *literal)
{
    const char *at = value_of(json, key);
    size_t length = strlen(literal);
    return at && !strncmp(at, literal, length) && !isalnum((unsigned char)at[length]);
}

int qmt_names_file(const char *json, const char *name)
{
    char tail[MAX_PATH];
    snprintf(tail, sizeof tail, "\\\\%s\"", name);
    return strstr(json, tail) != NULL;
}

const char *qmt_finished(const struct qmt_events *events, const char *name)
{
    for (size_t i = 0; i < events->count; ++i)
        if (qmt_is(events->lines[i], "finished") && qmt_names_file(events->lines[i], name))
            return events->lines[i];
    return NULL;
}

char *qmt_catalogue_entry(const char *catalogue, const char *name)
{
    char tail[MAX_PATH];
    snprintf(tail, sizeof tail, "\\\\%s\"", name);
    const char *at = strstr(catalogue, tail);
    if (!at)
        return NULL;
    const char *end = strstr(at, "\"path\"");
    size_t length = end ? (size_t)(end - at) : strlen(at);
    char *entry = malloc(length + 1);
    if (entry) {
        memcpy(entry, at, length);
        entry[length] = 0;
    }
    return entry;
}

void qmt_check_sequence(const struct qmt_events *events, int exit_code, int cancelled)
{
    if (events->out_of_memory)
        qmt_fail("events were lost for want of memory");
    if (events->count == 0 || !qmt_is(events->lines[0], "planned")) {
        qmt_fail("the first event is not \"planned\": %s", events->count ? events->lines[0] : "(no events)");
        return;
    }
    long to_scan = qmt_number(events->lines[0], "toScan");
    if (to_scan < 0) {
        qmt_fail("\"planned\" has no toScan: %s", events->lines[0]);
        return;
    }
    /* 0: not started; 1: started; 2: finished. */
    char *state = calloc((size_t)to_scan + 1, 1);
    if (!state) {
        qmt_fail("no memory to check the events");
        return;
    }
    long finished = 0, started = 0, dones = 0;
    for (size_t i = 1; i < events->count; ++i) {
        const char *line = events->lines[i];
        if (qmt_is(line, "done")) {
            ++dones;
            if (i + 1 != events->count)
                qmt_fail("\"done\" is not the last event (event %lu of %lu)", (unsigned long)i + 1,
                         (unsigned long)events->count);
            if (qmt_number(line, "exitCode") != exit_code)
                qmt_fail("\"done\" has not exit code %d: %s", exit_code, line);
            if (!qmt_has_literal(line, "cancelled", cancelled ? "true" : "false"))
                qmt_fail("\"done\" does not say cancelled %s: %s", cancelled ? "true" : "false", line);
            continue;
        }
        if (qmt_is(line, "planned")) {
            qmt_fail("a second \"planned\": %s", line);
            continue;
        }
        if (!qmt_is(line, "started") && !qmt_is(line, "finished")) {
            if (!qmt_is(line, "warning"))
                qmt_fail("an event of no known kind: %s", line);
            continue;
        }
        long index = qmt_number(line, "index");
        if (index < 0 || index >= to_scan) {
            qmt_fail("index out of range 0 to %ld: %s", to_scan - 1, line);
            continue;
        }
        if (qmt_is(line, "started")) {
            ++started;
            if (state[index] != 0)
                qmt_fail("module %ld started twice: %s", index, line);
            state[index] = 1;
        } else {
            ++finished;
            if (state[index] != 1)
                qmt_fail("module %ld finished without starting, or twice: %s", index, line);
            state[index] = 2;
            if (qmt_number(line, "done") != finished)
                qmt_fail("\"finished\" number %ld says done %ld: %s", finished, qmt_number(line, "done"), line);
            if (qmt_number(line, "toScan") != to_scan)
                qmt_fail("\"finished\" has not toScan %ld: %s", to_scan, line);
            if (!strstr(line, "\"module\""))
                qmt_fail("\"finished\" has no module: %s", line);
        }
    }
    if (dones != 1)
        qmt_fail("%ld \"done\" events in place of one", dones);
    if (!cancelled && (finished != to_scan || started != to_scan))
        qmt_fail("%ld started and %ld finished of %ld to scan", started, finished, to_scan);
    if (cancelled && finished > to_scan)
        qmt_fail("%ld finished of %ld to scan", finished, to_scan);
    free(state);
}
