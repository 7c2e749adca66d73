// The scan of a VST 3 module: load, entry points, factory, classes,
// components and their buses, and the way back out.
#include "vst3/vst3module.h"

#include <windows.h>

#include <new>
#include <string.h>

#include "crash/crashdump.h"
#include "protocol/protocol.h"
#include "service/log.h"
#include "service/messages.h"
#include "statuswindow/statuswindow.h"
#include "vst3/hostcontext.h"
#include "vst3/vst3.h"

namespace {

using namespace Vst3;

// A record a module fills in, zeroed, with slack after it.
template <class TRecord>
struct SFilled {
    TRecord record;
    char slack[kVst3RecordSlackBytes];
    SFilled() { memset(this, 0, sizeof *this); }
};

// Says which step comes and puts every line in the pipe: control passes to
// the module next.
void Before(const wchar_t *stage)
{
    LogInfo(L"%s\n", stage);
    SendHeldOutput();
}

void Before(const Simple::CWideString &stage)
{
    Before(stage.text ? stage.text : L"");
}

// Whatever filter the module installed meanwhile, crashes are ours.
void After()
{
    InstallCrashDumpFilter();
}

// A text of at most count bytes up to its first zero, read as UTF-8; one
// that is no UTF-8 is widened byte by byte.
Simple::CWideString Utf8Text(const char *text, int count)
{
    int length = 0;
    while (length < count && text[length])
        ++length;
    Simple::CWideString wide(L"");
    if (length == 0)
        return wide;
    wchar_t *buffer = wide.GetBuffer(length);
    if (!buffer)
        return wide;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, buffer, length);
    if (units <= 0) {
        for (units = 0; units < length; ++units)
            buffer[units] = static_cast<unsigned char>(text[units]);
    }
    buffer[units] = 0;
    return wide;
}

// A text of at most count 16-bit units up to its first zero.
Simple::CWideString Utf16Text(const char16 *text, int count)
{
    int length = 0;
    while (length < count && text[length])
        ++length;
    Simple::CWideString wide(L"");
    wchar_t *buffer = length ? wide.GetBuffer(length) : nullptr;
    if (!buffer)
        return wide;
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<wchar_t>(text[i]);
    buffer[length] = 0;
    return wide;
}

template <size_t N>
Simple::CWideString Text(const char8 (&text)[N])
{
    return Utf8Text(text, static_cast<int>(N));
}

template <size_t N>
Simple::CWideString Text(const char16 (&text)[N])
{
    return Utf16Text(text, static_cast<int>(N));
}

Simple::CWideString CidText(const uint8_t cid[16])
{
    SUid uid = FromBytes(cid);
    return Simple::CWideString::Format(L"%.8X%.8X%.8X%.8X", uid.l1, uid.l2, uid.l3, uid.l4);
}

template <class TProc>
TProc Export(HMODULE module, const char *name)
{
    return reinterpret_cast<TProc>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The interfaces of the factory the module handed out.
struct SFactory {
    IPluginFactory *factory = nullptr;
    IPluginFactory2 *factory2 = nullptr;
    IPluginFactory3 *factory3 = nullptr;
};

// Asks the factory for a later version of its interface; null when it has
// none.
template <class TInterface>
TInterface *Query(IPluginFactory *factory, const SUid &iid)
{
    TUID bytes;
    ToBytes(iid, bytes);
    void *object = nullptr;
    if (factory->vtbl->unknown.queryInterface(reinterpret_cast<FUnknown *>(factory), bytes, &object) != kResultOk)
        return nullptr;
    return static_cast<TInterface *>(object);
}

void ReadFactory(SFactory &f, CVst3ModuleInfo &info, int *classCount)
{
    Before(Protocol::kStageVst3FactoryInfoWide.text);
    SFilled<PFactoryInfo> factoryInfo;
    tresult result = f.factory->vtbl->getFactoryInfo(f.factory, &factoryInfo.record);
    f.factory3 = Query<IPluginFactory3>(f.factory, kIPluginFactory3Iid);
    if (!f.factory3)
        f.factory2 = Query<IPluginFactory2>(f.factory, kIPluginFactory2Iid);
    int count = f.factory->vtbl->countClasses(f.factory);
    After();

    info.factoryInterface = f.factory3 ? 3 : f.factory2 ? 2 : 1;
    if (result == kResultOk) {
        info.vendor = Text(factoryInfo.record.vendor);
        info.url = Text(factoryInfo.record.url);
        info.email = Text(factoryInfo.record.email);
        info.flags = factoryInfo.record.flags;
    } else {
        LogWarn(L"getFactoryInfo failed, result %.8X\n", static_cast<unsigned>(result));
    }
    if (count < 0) {
        LogWarn(L"countClasses answered %i\n", count);
        count = 0;
    } else if (count > kMaxVst3Classes) {
        LogWarn(L"countClasses answered %i; only the first %i classes are read\n", count, kMaxVst3Classes);
        count = kMaxVst3Classes;
    }
    *classCount = count;
}

// What every form of class information gives.
template <class TInfo>
void TakeFirst(const TInfo &info, CVst3ClassInfo &entry)
{
    memcpy(entry.cid, info.cid, sizeof entry.cid);
    entry.cardinality = info.cardinality;
    entry.category = Text(info.category);
    entry.name = Text(info.name);
}

// What the second and third forms give, the latter with 16-bit texts.
template <class TInfo>
void TakeSecond(const TInfo &info, CVst3ClassInfo &entry)
{
    TakeFirst(info, entry);
    entry.classFlags = info.classFlags;
    entry.subCategories = Text(info.subCategories);
    entry.vendor = Text(info.vendor);
    entry.version = Text(info.version);
    entry.sdkVersion = Text(info.sdkVersion);
}

// Reads class index through the richest form of class information that
// answers.
void ReadClass(const SFactory &f, int index, CVst3ClassInfo &entry)
{
    Before(Simple::CWideString::Format(L"%s %i", Protocol::kStageVst3ClassInfoWide.text, index));
    SFilled<PClassInfoW> unicode;
    SFilled<PClassInfo2> second;
    SFilled<PClassInfo> first;
    // The third version of the factory is a second version too.
    IPluginFactory2 *factory2 = f.factory2 ? f.factory2 : reinterpret_cast<IPluginFactory2 *>(f.factory3);
    tresult result = kNotImplemented;
    if (f.factory3 && (result = f.factory3->vtbl->getClassInfoUnicode(f.factory3, index, &unicode.record)) == kResultOk)
        entry.infoForm = 3;
    else if (factory2 && (result = factory2->vtbl->getClassInfo2(factory2, index, &second.record)) == kResultOk)
        entry.infoForm = 2;
    else if ((result = f.factory->vtbl->getClassInfo(f.factory, index, &first.record)) == kResultOk)
        entry.infoForm = 1;
    After();

    if (entry.infoForm == 3) {
        TakeSecond(unicode.record, entry);
    } else if (entry.infoForm == 2) {
        TakeSecond(second.record, entry);
    } else if (entry.infoForm == 1) {
        TakeFirst(first.record, entry);
    } else {
        entry.outcome.Fail(Protocol::kFailureNoClassInfo,
                           Simple::CWideString::Format(L"Class information not given, result %.8X",
                                                       static_cast<unsigned>(result)));
        LogWarn(L"Class %i: %s\n", index, entry.outcome.error.text);
        return;
    }
    entry.cidText = CidText(entry.cid);
}

// The channels of the first main bus of audio in direction; 0 without one.
int MainBusChannels(IComponent *component, int32_t direction)
{
    int32_t count = component->vtbl->getBusCount(component, kAudio, direction);
    if (count > kMaxVst3Buses)
        count = kMaxVst3Buses;
    for (int32_t i = 0; i < count; ++i) {
        SFilled<BusInfo> bus;
        if (component->vtbl->getBusInfo(component, kAudio, direction, i, &bus.record) != kResultOk)
            continue;
        if (bus.record.busType == kMain)
            return bus.record.channelCount > 0 ? bus.record.channelCount : 0;
    }
    return 0;
}

void NotCreated(int index, CVst3ClassInfo &entry, const Simple::CWideString &why)
{
    entry.outcome.Fail(Protocol::kFailureNotCreated, why);
    LogWarn(L"Class %i not created: %s\n", index, why.text ? why.text : L"");
}

// Creates the component of an audio module class, initialises it with the
// host context, reads its buses and lets it go again.
void InspectComponent(const SFactory &f, int index, CVst3ClassInfo &entry)
{
    Before(Simple::CWideString::Format(L"%s %i %s %s", Protocol::kStageVst3CreateWide.text, index, entry.cidText.text,
                                       entry.name.text));
    TUID iid;
    ToBytes(kIComponentIid, iid);
    void *object = nullptr;
    tresult result = f.factory->vtbl->createInstance(f.factory, reinterpret_cast<const char *>(entry.cid),
                                                     reinterpret_cast<const char *>(iid), &object);
    After();
    if (result != kResultOk) {
        NotCreated(index, entry,
                   Simple::CWideString::Format(L"createInstance failed, result %.8X", static_cast<unsigned>(result)));
        return;
    }
    if (!object) {
        NotCreated(index, entry, Simple::CWideString(L"createInstance gave no object"));
        return;
    }
    IComponent *component = static_cast<IComponent *>(object);

    Before(Protocol::kStageVst3InitializeWide.text);
    result = component->vtbl->initialize(component, Vst3HostContext());
    After();
    if (result == kResultOk) {
        Before(Protocol::kStageVst3BusesWide.text);
        entry.numInputs = MainBusChannels(component, kInput);
        entry.numOutputs = MainBusChannels(component, kOutput);
        entry.wantsMidi = component->vtbl->getBusCount(component, kEvent, kInput) > 0;
        entry.sendsMidi = component->vtbl->getBusCount(component, kEvent, kOutput) > 0;
        After();
        entry.created = true;

        Before(Protocol::kStageVst3TerminateWide.text);
        component->vtbl->terminate(component);
        After();
    } else {
        NotCreated(index, entry,
                   Simple::CWideString::Format(L"initialize failed, result %.8X", static_cast<unsigned>(result)));
    }

    Before(Protocol::kStageVst3ReleaseComponentWide.text);
    component->vtbl->unknown.release(reinterpret_cast<FUnknown *>(component));
    After();
}

void ReleaseFactory(SFactory &f)
{
    Before(Protocol::kStageVst3ReleaseFactoryWide.text);
    if (f.factory3)
        f.factory3->vtbl->factory2.factory.unknown.release(reinterpret_cast<FUnknown *>(f.factory3));
    if (f.factory2)
        f.factory2->vtbl->factory.unknown.release(reinterpret_cast<FUnknown *>(f.factory2));
    f.factory->vtbl->unknown.release(reinterpret_cast<FUnknown *>(f.factory));
    After();
    f = SFactory();
}

// Everything between the module's load and its free.
void InspectModule(HMODULE module, CVst3ModuleInfo &info)
{
    LogInfo(L"Looking for entry point in module %p\n", module);
    // Looking an export up may load the module it is forwarded to, and so
    // run plug-in code: nothing is held here.
    auto getFactory = Export<GetFactoryProc>(module, "GetPluginFactory");
    auto initDll = Export<InitDllProc>(module, "InitDll");
    auto exitDll = Export<ExitDllProc>(module, "ExitDll");
    if (!getFactory) {
        info.outcome.Fail(Protocol::kFailureNotAPlugin, Simple::CWideString(Protocol::kVst3NoFactoryWide.text));
        return;
    }
    LogInfo(L"Found GetPluginFactory()%s%s\n", initDll ? L", InitDll()" : L"", exitDll ? L", ExitDll()" : L"");

    if (initDll) {
        Before(Protocol::kStageVst3InitDllWide.text);
        bool initialised = initDll();
        After();
        if (!initialised) {
            info.outcome.Fail(Protocol::kFailureLoad, Simple::CWideString(Protocol::kVst3InitDllFailedWide.text));
            return;
        }
    }

    Before(Protocol::kStageVst3GetFactoryWide.text);
    SFactory f;
    f.factory = getFactory();
    After();
    if (!f.factory) {
        info.outcome.Fail(Protocol::kFailureNotAPlugin, Simple::CWideString(Protocol::kVst3FactoryNullWide.text));
    } else {
        int count = 0;
        ReadFactory(f, info, &count);
        bool audioModule = false;
        for (int i = 0; i < count; ++i) {
            CVst3ClassInfo *entry = new (std::nothrow) CVst3ClassInfo;
            if (!entry || !info.classes.Add(entry)) {
                delete entry;
                LogWarn(L"Classes stopped at %i: out of memory\n", i);
                break;
            }
            ReadClass(f, i, *entry);
            audioModule = audioModule || entry->IsAudioModule();
        }
        for (int i = 0; i < info.classes.GetCount(); ++i)
            if (info.classes.GetAt(i)->IsAudioModule())
                InspectComponent(f, i, *info.classes.GetAt(i));
        if (!audioModule)
            info.outcome.Fail(Protocol::kFailureNotAPlugin, Simple::CWideString(Protocol::kVst3NoAudioModuleWide.text));
        ReleaseFactory(f);
    }

    if (exitDll) {
        Before(Protocol::kStageVst3ExitDllWide.text);
        bool exited = exitDll();
        After();
        if (!exited)
            LogWarn(L"ExitDll returned false\n");
    }
}

}  // namespace

bool CVst3ClassInfo::IsAudioModule() const
{
    return infoForm > 0 && category == Simple::Widen(kAudioModuleClass);
}

void ScanVst3Module(const Simple::CWideString &path, CVst3ModuleInfo &info)
{
    if (!path.text) {
        info.outcome.Fail(Protocol::kFailureExhausted, Simple::CWideString(L"Out of memory"));
        return;
    }
    Before(Protocol::kStageLoadingWide.text);
    HMODULE module = LoadLibraryExW(path.text, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        DWORD error = GetLastError();
        info.outcome.Fail(Protocol::kFailureLoad,
                          Simple::CWideString::Format(L"%s%i", Protocol::kLoadFailedWide.text, static_cast<int>(error)));
        info.outcome.hasSystemError = true;
        info.outcome.systemError = error;
        return;
    }
    InstallCrashDumpFilter();
    ActivateStatusWindow();
    PumpMessages();

    InspectModule(module, info);

    PumpMessages();
    Before(Protocol::kStageFreeingWide.text);
    FreeLibrary(module);
    After();
}

void ReportVst3Module(const CVst3ModuleInfo &info)
{
    CReportWriter report;
    BeginModuleReport(report, Protocol::kFormatVst3, info.outcome);
    report.Number(Protocol::kVst3FactoryInterface, info.factoryInterface);
    report.BeginObject(Protocol::kVst3Factory);
    report.Text(Protocol::kVst3Vendor, info.vendor);
    report.Text(Protocol::kVst3Url, info.url);
    report.Text(Protocol::kVst3Email, info.email);
    report.Number(Protocol::kVst3Flags, info.flags);
    report.EndObject();
    report.BeginList(Protocol::kReportClasses);
    for (int i = 0; i < info.classes.GetCount(); ++i) {
        const CVst3ClassInfo &entry = *info.classes.GetAt(i);
        report.BeginObject();
        report.Text(Protocol::kVst3Cid, entry.cidText);
        report.Text(Protocol::kVst3Category, entry.category);
        report.Text(Protocol::kVst3Name, entry.name);
        report.Number(Protocol::kVst3Cardinality, entry.cardinality);
        report.Number(Protocol::kVst3InfoForm, entry.infoForm);
        if (entry.infoForm >= 2) {
            report.Number(Protocol::kVst3ClassFlags, entry.classFlags);
            report.Text(Protocol::kVst3SubCategories, entry.subCategories);
            report.Text(Protocol::kVst3Vendor, entry.vendor);
            report.Text(Protocol::kVst3Version, entry.version);
            report.Text(Protocol::kVst3SdkVersion, entry.sdkVersion);
        }
        if (entry.created) {
            report.Number(Protocol::kVst3NumInputs, entry.numInputs);
            report.Number(Protocol::kVst3NumOutputs, entry.numOutputs);
            report.Bool(Protocol::kVst3WantsMidi, entry.wantsMidi);
            report.Bool(Protocol::kVst3SendsMidi, entry.sendsMidi);
        }
        report.Text(Protocol::kReportError, entry.outcome.error);
        report.Text(Protocol::kReportFailure, entry.outcome.failure);
        report.EndObject();
    }
    report.EndList();
    report.Finish();
}
