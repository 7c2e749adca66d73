// Catalogue entries for the catalogue's tests.
#include "tests/support/catalogue_entries.h"

#include <algorithm>
#include <climits>
#include <tuple>
#include <variant>

#include "host/base/path.h"
#include "host/catalogue/document.h"
#include "host/model/fields.h"
#include "host/text/utf8.h"

namespace ScanHost {

bool operator==(const CFailure &a, const CFailure &b)
{
    return std::tie(a.stage, a.exitCode, a.dump, a.exception, a.faultModule) ==
           std::tie(b.stage, b.exitCode, b.dump, b.exception, b.faultModule);
}

bool operator==(const CDialog &a, const CDialog &b)
{
    return std::tie(a.title, a.text) == std::tie(b.title, b.text);
}

bool operator==(const CMissingDependency &a, const CMissingDependency &b)
{
    return std::tie(a.name, a.wantedBy) == std::tie(b.name, b.wantedBy);
}

bool operator==(const CPluginEntry &a, const CPluginEntry &b)
{
    for (const CPluginField &field : kPluginFields)
        if (!std::visit([&](auto member) { return a.*member == b.*member; }, field.member))
            return false;
    return std::tie(a.format, a.platform, a.shellId, a.outcome, a.message, a.failure, a.dialogs) ==
           std::tie(b.format, b.platform, b.shellId, b.outcome, b.message, b.failure, b.dialogs);
}

bool operator==(const CModuleEntry &a, const CModuleEntry &b)
{
    return std::tie(a.path, a.format, a.bundle, a.size, a.modified, a.scanned, a.outcome, a.message, a.failure,
                    a.version, a.missing, a.dialogs, a.plugins, a.otherClasses) ==
           std::tie(b.path, b.format, b.bundle, b.size, b.modified, b.scanned, b.outcome, b.message, b.failure,
                    b.version, b.missing, b.dialogs, b.plugins, b.otherClasses);
}

void PrintTo(const CModuleEntry &module, std::ostream *out)
{
    *out << CatalogueText({module});
}

}  // namespace ScanHost

namespace CatalogueSupport {

using namespace ScanHost;

CFailure Failure(const char *stage, std::optional<uint32_t> exitCode, const char *dump)
{
    CFailure failure;
    failure.stage = stage;
    failure.exitCode = exitCode;
    failure.dump = dump;
    return failure;
}

CModuleEntry Module(const char *path, EOutcome outcome, const char *message, CFailure failure)
{
    CModuleEntry module;
    module.path = path;
    module.size = 123456;
    module.modified = "2026-12-11T14:27:50.1234567Z";
    module.scanned = "2026-12-11T14:28:03Z";
    module.outcome = outcome;
    module.message = message;
    module.failure = failure;
    return module;
}

std::vector<CModuleEntry> SampleModules()
{
    CModuleEntry plain = Module("C:\\Plug-ins\\Alder Delay.dll", EOutcome::Ok, "1 plug-in");
    CPluginEntry effect;
    effect.id = "416C6472";
    effect.name = "Alder Delay";
    effect.vendor = "Quarry Audio";
    effect.product = "Alder";
    effect.version = "2.1.0.5";
    effect.numInputs = 2;
    effect.numOutputs = 6;
    effect.wantsMidi = true;
    effect.sendsMidi = true;
    effect.audio64 = true;
    effect.category = 2;
    effect.synthEdit = true;
    effect.platform = "x64";
    plain.plugins.push_back(effect);

    CModuleEntry shell =
        Module("C:\\Plug-ins\\B\u00fcndel \"neu\"\\Quarry Bundle.dll", EOutcome::Ok, "3 plug-ins, 1 failed");
    shell.size = 5000000000ull;
    CPluginEntry first;
    first.id = "51420001";
    first.shellId = "51420001";
    first.name = "Bundle \u00c9t\u00e9";
    first.numInputs = INT32_MIN;
    first.numOutputs = INT32_MAX;
    first.platform = "x86";
    CPluginEntry second;
    second.id = "51420002";
    second.shellId = "51420002";
    second.name = "Bundle Crash";
    second.platform = "x86";
    second.outcome = EOutcome::Crash;
    second.message = "crashed\tin the entry point\n\"really\" \\ so";
    second.failure = Failure("entry point", 9, "C:\\Dumps\\RavoZazora-x86-1.dmp");
    second.failure.exception = "access violation writing 0x00000000";
    second.failure.faultModule = "Quarry Bundle.dll+0x1A2B";
    CPluginEntry third;
    third.id = "5142000a";
    third.shellId = "5142000A";
    third.name = "Bundle Three";
    third.platform = "x86";
    third.message = "a note without an outcome";
    third.dialogs = {{"Trial", "Bundle Three is a trial version\nBuy it now"}};
    shell.plugins = {first, second, third};

    CModuleEntry nagging = Module("C:\\Plug-ins\\Nag.dll", EOutcome::Ok, "1 plug-in");
    nagging.plugins.push_back(effect);
    nagging.dialogs = {{"Demo", "Please register"}, {"", ""}};
    CModuleEntry missing = Module("C:\\Plug-ins\\Needs.dll", EOutcome::MissingDependency,
                                  "needs absent.dll (not found), wanted by bridge.dll");
    missing.missing = {{"absent.dll", "bridge.dll"}, {"MSVCP140.dll", "Needs.dll"}};
    CModuleEntry dependency = Module("C:\\Plug-ins\\Helper.dll", EOutcome::NotAPlugin,
                                     "Entry point not found, not a VST plugin");
    dependency.version = "2.1.0.5";

    // A VST 3 bundle's binary: an instrument, a class not created, and a
    // controller; a CLAP module of one plug-in.
    CModuleEntry vst3 = Module("C:\\Plug-ins\\Zither.vst3\\Contents\\x86_64-win\\Zither.vst3", EOutcome::Ok,
                               "2 plug-ins, 1 failed");
    vst3.format = EFormat::Vst3;
    vst3.bundle = "C:\\Plug-ins\\Zither.vst3";
    vst3.otherClasses = {"Component Controller Class: Zither Controller"};
    CPluginEntry zither;
    zither.format = EFormat::Vst3;
    zither.platform = "x64";
    zither.id = "6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6C";
    zither.name = "Zither";
    zither.vendor = "Strings \u00c9tude";
    zither.version = "2.1.0";
    zither.sdkVersion = "VST 3.7.9";
    zither.subCategories = {"Instrument", "Synth"};
    zither.instrument = true;
    zither.classFlags = 0xFFFFFFFFu;
    zither.cardinality = 2147483647;
    zither.numOutputs = 2;
    zither.wantsMidi = true;
    vst3.plugins.push_back(zither);
    CPluginEntry refused;
    refused.format = EFormat::Vst3;
    refused.platform = "x64";
    refused.id = "6A1F0C2E8B3D4F5A9C7E1B2D3F4A5B6D";
    refused.name = "Zither Pad";
    refused.outcome = EOutcome::LoadError;
    refused.message = "createInstance failed, result 0x80004005";
    vst3.plugins.push_back(refused);
    CModuleEntry clap = Module("C:\\Plug-ins\\Zephyr.clap", EOutcome::Ok, "1 plug-in");
    clap.format = EFormat::Clap;
    CPluginEntry zephyr;
    zephyr.format = EFormat::Clap;
    zephyr.platform = "x86";
    zephyr.id = "com.example.zephyr";
    zephyr.name = "Zephyr";
    zephyr.url = "https://example.com";
    zephyr.description = "A breeze";
    zephyr.features = {"audio-effect", "stereo"};
    zephyr.numInputs = zephyr.numOutputs = 2;
    clap.plugins.push_back(zephyr);

    return {
        Module("C:\\Plug-ins\\Hang.dll", EOutcome::Hang, "no answer for 30 s", Failure("loading", {}, "")),
        shell,
        Module("C:\\Plug-ins\\Crash.dll", EOutcome::Crash, "crashed", Failure("close", 0xC0000409u, "C:\\d.dmp")),
        Module("C:\\Plug-ins\\Dialog.dll", EOutcome::Dialog, "\"Licence\": Please register", Failure("entry point", {}, "")),
        Module("C:\\Plug-ins\\Exit.dll", EOutcome::Exit, "ended the server", Failure("shell enumeration", 0u, "")),
        plain,
        Module("C:\\Plug-ins\\Missing.dll", EOutcome::LoadError, "err=126: The specified module could not be found."),
        Module("C:\\Plug-ins\\Not.dll", EOutcome::NotAPlugin, "no entry point"),
        Module("C:\\Plug-ins\\Unloading.dll", EOutcome::Crash, "crashed", Failure("unloading", 9u, "")),
        nagging,
        missing,
        dependency,
        // As clients before version 3 wrote it.
        Module("C:\\Plug-ins\\x64\\Wide.dll", EOutcome::NotX86, "a module for x64, not x86"),
        Module("C:\\Plug-ins\\x64\\Wing ARM64.dll", EOutcome::UnsupportedMachine,
               "a module for ARM64, which no scan server loads"),
        vst3,
        clap,
    };
}

std::vector<CModuleEntry> InPathOrder(std::vector<CModuleEntry> modules)
{
    std::sort(modules.begin(), modules.end(), [](const CModuleEntry &a, const CModuleEntry &b) {
        return PathLess(FromUtf8(a.path), FromUtf8(b.path));
    });
    return modules;
}

}  // namespace CatalogueSupport
