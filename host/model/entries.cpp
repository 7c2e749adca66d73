// The outcome vocabulary and what counts as a failure.
#include "host/model/entries.h"

namespace ScanHost {

namespace {

struct COutcomeName {
    EOutcome outcome;
    const char *name;
};

const COutcomeName kOutcomeNames[] = {
    {EOutcome::Ok, "ok"},
    {EOutcome::NotAPlugin, "not-a-plugin"},
    {EOutcome::UnsupportedMachine, "unsupported-machine"},
    {EOutcome::NotX86, "not-x86"},
    {EOutcome::LoadError, "load-error"},
    {EOutcome::MissingDependency, "missing-dependency"},
    {EOutcome::Crash, "crash"},
    {EOutcome::Hang, "hang"},
    {EOutcome::Dialog, "dialog"},
    {EOutcome::Exit, "exit"},
    {EOutcome::Skipped, "skipped"},
};

}  // namespace

const char *OutcomeName(EOutcome outcome)
{
    for (const COutcomeName &entry : kOutcomeNames)
        if (entry.outcome == outcome)
            return entry.name;
    return "unknown";
}

std::optional<EOutcome> OutcomeFromName(std::string_view name)
{
    for (const COutcomeName &entry : kOutcomeNames)
        if (name == entry.name)
            return entry.outcome;
    return std::nullopt;
}

bool IsFailure(EOutcome outcome)
{
    return outcome != EOutcome::Ok && outcome != EOutcome::NotAPlugin && outcome != EOutcome::UnsupportedMachine &&
           outcome != EOutcome::NotX86 && outcome != EOutcome::Skipped;
}

bool HasFailure(const CModuleEntry &module)
{
    if (IsFailure(module.outcome))
        return true;
    for (const CPluginEntry &plugin : module.plugins)
        if (plugin.outcome && IsFailure(*plugin.outcome))
            return true;
    return false;
}

}  // namespace ScanHost
