/* A host that knows only C89 and quenmoor.h, linked with the import library
 * of quenmoor.dll: scans a folder of fixture plug-ins (a plain effect, a
 * shell, one that crashes, a file that is no module and, in the mixed case,
 * a 32-bit effect beside the 64-bit ones) into a new catalogue, and checks
 * the events, the catalogue's entries and the exit code.
 *
 * Usage: capi_link_test own|mixed [events-file]
 * The events of the run go to events-file, one per line, when it is given.
 * Prints each failure and exits with 1 when there was any.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quenmoor.h"
#include "capi_support.h"

struct module_case {
    const char *name;     /* the file is <name>.dll */
    int peer;             /* a fixture of the other platform */
    const char *variant;  /* NULL: a file that is no module, holding config */
    const char *config;
    const char *outcome;
    const char *holds;    /* a text the catalogue entry holds */
};

static const struct module_case cases[] = {
    {"alder", 0, "fx_effect", "name=Alder\n", "ok", "\"Alder\""},
    {"birch", 0, "fx_effect", "category=10\nshell=0000000A Alpha\nshell=0000000B Beta\n", "ok", "\"Beta\""},
    {"cedar", 0, "fx_effect", "crash=entry\n", "crash", "\"stage\": \"entry point\""},
    {"notes", 0, NULL, "These notes are no module.\n", "not-a-plugin", "\"message\""},
    {"larch", 1, "fx_effect", "name=Larch\n", "ok", "\"platform\": \"x86\""},
};

static int catalogue_holds(const char *catalogue, const struct module_case *module)
{
    char file[64];
    char *entry;
    int ok = 1;
    sprintf(file, "%s.dll", module->name);
    entry = qmt_catalogue_entry(catalogue, file);
    if (!entry) {
        qmt_fail("the catalogue has no entry for %s", file);
        return 0;
    }
    if (!qmt_has_text(entry, "outcome", module->outcome)) {
        qmt_fail("%s is not %s in the catalogue: %s", file, module->outcome, entry);
        ok = 0;
    }
    if (!strstr(entry, module->holds)) {
        qmt_fail("the catalogue entry of %s lacks %s: %s", file, module->holds, entry);
        ok = 0;
    }
    free(entry);
    return ok;
}

int main(int argc, char **argv)
{
    struct qmt_events events = {NULL, 0, 0, 0};
    wchar_t folder[260], plugins[300], catalogue_path[300], file_path[300];
    char utf8[1024];
    char file[64];
    char *catalogue;
    const char *done;
    qm_scan *scan;
    int mixed, code;
    size_t i, modules = 0;
    long oks = 0;

    if (argc < 2 || (strcmp(argv[1], "own") && strcmp(argv[1], "mixed"))) {
        fprintf(stderr, "usage: capi_link_test own|mixed [events-file]\n");
        return 2;
    }
    mixed = !strcmp(argv[1], "mixed");
    qmt_check(qm_api_version() == QM_API_VERSION, "qm_api_version is not QM_API_VERSION");

    if (!qmt_make_temp_folder(folder, 260)) {
        qmt_fail("cannot make a temporary folder");
        return 1;
    }
    qmt_join(plugins, 300, folder, "plug-ins");
    qmt_join(catalogue_path, 300, folder, "catalogue.json");
    if (!qmt_make_folder(plugins)) {
        qmt_fail("cannot make the plug-in folder");
        return 1;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct module_case *module = &cases[i];
        if (module->peer && !mixed)
            continue;
        ++modules;
        if (!strcmp(module->outcome, "ok"))
            ++oks;
        if (module->variant) {
            qmt_stage(plugins, module->peer ? qmt_peer_platform : qmt_platform, module->variant, module->name,
                      module->config);
        } else {
            sprintf(file, "%s.dll", module->name);
            qmt_join(file_path, 300, plugins, file);
            qmt_check(qmt_write_file(file_path, module->config), "cannot write the file that is no module");
        }
    }

    scan = qm_scan_create();
    if (!scan) {
        qmt_fail("qm_scan_create returned NULL");
        return 1;
    }
    qmt_utf8(utf8, sizeof utf8, catalogue_path);
    qmt_check(qm_scan_set_option(scan, "catalogue", utf8) == 0, "the catalogue option is refused");
    qmt_check(qm_scan_set_option(scan, "jobs", "2") == 0, "the jobs option is refused");
    qmt_utf8(utf8, sizeof utf8, plugins);
    qmt_check(qm_scan_add_path(scan, utf8) == 0, "the plug-in folder is refused");
    qmt_check(qm_scan_error(scan)[0] == 0, "qm_scan_error is not empty after calls that succeeded");

    code = qm_scan_start(scan, qmt_record, &events);
    if (code != 0) {
        qmt_fail("qm_scan_start returned %d: %s", code, qm_scan_error(scan));
    } else {
        code = qm_scan_wait(scan, QM_INFINITE);
        if (code != QM_EXIT_SOME_FAILED)
            qmt_fail("qm_scan_wait returned %d in place of %d (a crash is a failure): %s", code,
                     QM_EXIT_SOME_FAILED, qm_scan_error(scan));
    }
    qm_scan_destroy(scan);

    if (argc > 2 && !qmt_events_save(&events, argv[2]))
        qmt_fail("cannot write the events to %s", argv[2]);
    qmt_check_sequence(&events, QM_EXIT_SOME_FAILED, 0);
    if (events.count > 0) {
        if (qmt_number(events.lines[0], "found") != (long)modules || qmt_number(events.lines[0], "toScan") != (long)modules)
            qmt_fail("\"planned\" does not find and plan %lu modules: %s", (unsigned long)modules, events.lines[0]);
        done = events.lines[events.count - 1];
        if (qmt_number(done, "ok") != oks || qmt_number(done, "crash") != 1 || qmt_number(done, "not-a-plugin") != 1)
            qmt_fail("\"done\" counts are not %ld ok, 1 crash, 1 not-a-plugin: %s", oks, done);
        qmt_check(qmt_names_file(done, "catalogue.json"), "\"done\" does not name the catalogue");
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct module_case *module = &cases[i];
        const char *finished;
        if (module->peer && !mixed)
            continue;
        sprintf(file, "%s.dll", module->name);
        finished = qmt_finished(&events, file);
        if (!finished)
            qmt_fail("no \"finished\" event for %s", file);
        else if (!qmt_has_text(finished, "outcome", module->outcome))
            qmt_fail("%s is not %s in its \"finished\" event: %s", file, module->outcome, finished);
    }

    catalogue = qmt_read_file(catalogue_path);
    if (!catalogue) {
        qmt_fail("the catalogue cannot be read");
    } else {
        qmt_check(qmt_has_text(catalogue, "format", "quenmoor-catalogue"), "the catalogue is not one");
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
            if (!cases[i].peer || mixed)
                catalogue_holds(catalogue, &cases[i]);
        free(catalogue);
    }

    qmt_events_free(&events);
    qmt_remove_tree(folder);
    if (qmt_failures()) {
        printf("%d failures\n", qmt_failures());
        return 1;
    }
    printf("passed\n");
    return 0;
}
