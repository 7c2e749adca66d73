/* What the C programs that test quenmoor.dll share: fixture plug-ins staged in
 * a temporary folder, the events of a run recorded and checked, files read,
 * and failures counted as they are printed. Plain C (C89), so that a test
 * including it with quenmoor.h alone stays a C89 program. Paths are wide
 * Windows paths; texts are UTF-8.
 */
#ifndef CAPI_SUPPORT_H
#define CAPI_SUPPORT_H

#include <stddef.h>

#include "quenmoor.h"

/* The platform of this build ("x86" or "x64") and the other one. */
extern const char *const qmt_platform;
extern const char *const qmt_peer_platform;

/* Prints a failure (printf's format, then a line feed) and counts it. */
void qmt_fail(const char *format, ...);
/* The failures counted so far. */
int qmt_failures(void);
/* Counts a failure unless condition holds; returns condition. */
int qmt_check(int condition, const char *what);

/* A new empty folder under the system's temporary folder, in out (of size
 * characters); 0 when it cannot be made. */
int qmt_make_temp_folder(wchar_t *out, size_t size);
/* Makes the folder; 0 when it cannot. */
int qmt_make_folder(const wchar_t *path);
/* Removes folder with everything in it. */
void qmt_remove_tree(const wchar_t *folder);

/* folder, a backslash and the UTF-8 name, in out (of size characters). */
void qmt_join(wchar_t *out, size_t size, const wchar_t *folder, const char *name);
/* The UTF-8 form of a wide text in out (of size bytes). */
void qmt_utf8(char *out, size_t size, const wchar_t *text);

/* Copies the fixture variant ("fx_effect") of platform into folder as
 * "<name>.dll" and writes config to "<name>.cfg" beside it. Returns 0 when a
 * file cannot be copied or written. */
int qmt_stage(const wchar_t *folder, const char *platform, const char *variant, const char *name,
              const char *config);
/* Writes bytes (a NUL-ended text) as the whole file; 0 when it cannot. */
int qmt_write_file(const wchar_t *path, const char *bytes);
/* The whole file as a NUL-ended text the caller frees with free(); NULL when
 * it cannot be read. */
char *qmt_read_file(const wchar_t *path);

/* The events of one run, in the order they came, each a NUL-ended copy. */
struct qmt_events {
    char **lines;
    size_t count, capacity;
    int out_of_memory; /* an event could not be kept */
};
/* An on_event that appends to the struct qmt_events its user points at. */
void QM_CALL qmt_record(void *user, const char *event_json, size_t length);
void qmt_events_free(struct qmt_events *events);
/* Writes the events one per line to the file at the UTF-8 path; 0 when it
 * cannot be written. */
int qmt_events_save(const struct qmt_events *events, const char *path);

/* Whether the event is of kind ("planned", "started", ...). */
int qmt_is(const char *event_json, const char *kind);
/* The whole number of the first key of that name in json; -1 when absent. */
long qmt_number(const char *json, const char *key);
/* Whether the first key of that name in json has the text value (as
 * written in JSON), whatever the spaces around its colon. */
int qmt_has_text(const char *json, const char *key, const char *value);
/* Whether the first key of that name in json has the literal value ("true",
 * "null", a number). */
int qmt_has_literal(const char *json, const char *key, const char *literal);
/* Whether json holds the path of a file named name: its escaped
 * backslash, the name and the closing quote. */
int qmt_names_file(const char *json, const char *name);
/* The event "finished" for the module named name; NULL when none came. */
const char *qmt_finished(const struct qmt_events *events, const char *name);
/* The catalogue entry of the module named name: a copy of the document from
 * its path up to the next entry's, which the caller frees; NULL when the
 * document holds none. */
char *qmt_catalogue_entry(const char *catalogue, const char *name);

/* Checks the shape every run has, counting each fault it finds: "planned"
 * first, each "started" once and before the "finished" of its index,
 * finished as many as toScan with "done" counting up to it, "done" last and
 * exactly once with exit_code and cancelled as given (0 or 1). */
void qmt_check_sequence(const struct qmt_events *events, int exit_code, int cancelled);

#endif /* CAPI_SUPPORT_H */
