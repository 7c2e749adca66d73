// The inspection of a VST 3 module: entry points, factory, classes,
// components and their buses, and the way back out.
#include "vst3/vst3module.h"

#include <new>
#include <string.h>

#include "protocol/protocol.h"
#include "report/plugintext.h"
#include "service/log.h"
#include "service/plugincall.h"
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

// An 8-bit text of a record, which ends before the last byte of its field
// when the module left out its terminator.
template <size_t N>
Simple::CWideString Text(const char8 (&text)[N])
{
    return ReadPluginText(text, static_cast<int>(N) - 1);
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
    BeforePluginCall(L"%s\n", Protocol::kStageVst3FactoryInfoWide.text);
    SFilled<PFactoryInfo> factoryInfo;
    tresult result = f.factory->vtbl->getFactoryInfo(f.factory, &factoryInfo.record);
    f.factory3 = Query<IPluginFactory3>(f.factory, kIPluginFactory3Iid);
    if (!f.factory3)
        f.factory2 = Query<IPluginFactory2>(f.factory, kIPluginFactory2Iid);
    int count = f.factory->vtbl->countClasses(f.factory);
    AfterPluginCall();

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
    BeforePluginCall(L"%s %i\n", Protocol::kStageVst3ClassInfoWide.text, index);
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
    AfterPluginCall();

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
    BeforePluginCall(L"%s %i %s %s\n", Protocol::kStageVst3CreateWide.text, index, entry.cidText.text,
                     entry.name.text);
    TUID iid;
    ToBytes(kIComponentIid, iid);
    void *object = nullptr;
    tresult result = f.factory->vtbl->createInstance(f.factory, reinterpret_cast<const char *>(entry.cid),
                                                     reinterpret_cast<const char *>(iid), &object);
    AfterPluginCall();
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

    BeforePluginCall(L"%s\n", Protocol::kStageVst3InitializeWide.text);
    result = component->vtbl->initialize(component, Vst3HostContext());
    AfterPluginCall();
    if (result == kResultOk) {
        BeforePluginCall(L"%s\n", Protocol::kStageVst3BusesWide.text);
        entry.io.numInputs = MainBusChannels(component, kInput);
        entry.io.numOutputs = MainBusChannels(component, kOutput);
        entry.io.wantsMidi = component->vtbl->getBusCount(component, kEvent, kInput) > 0;
        entry.io.sendsMidi = component->vtbl->getBusCount(component, kEvent, kOutput) > 0;
        AfterPluginCall();
        entry.io.created = true;

        BeforePluginCall(L"%s\n", Protocol::kStageVst3TerminateWide.text);
        component->vtbl->terminate(component);
        AfterPluginCall();
    } else {
        NotCreated(index, entry,
                   Simple::CWideString::Format(L"initialize failed, result %.8X", static_cast<unsigned>(result)));
    }

    BeforePluginCall(L"%s\n", Protocol::kStageVst3ReleaseComponentWide.text);
    component->vtbl->unknown.release(reinterpret_cast<FUnknown *>(component));
    AfterPluginCall();
}

void ReleaseFactory(SFactory &f)
{
    BeforePluginCall(L"%s\n", Protocol::kStageVst3ReleaseFactoryWide.text);
    if (f.factory3)
        f.factory3->vtbl->factory2.factory.unknown.release(reinterpret_cast<FUnknown *>(f.factory3));
    if (f.factory2)
        f.factory2->vtbl->factory.unknown.release(reinterpret_cast<FUnknown *>(f.factory2));
    f.factory->vtbl->unknown.release(reinterpret_cast<FUnknown *>(f.factory));
    AfterPluginCall();
    f = SFactory();
}

}  // namespace

bool CVst3ClassInfo::IsAudioModule() const
{
    return infoForm > 0 && category == Simple::Widen(kAudioModuleClass);
}

void InspectVst3Module(HMODULE module, const Simple::CWideString &, CVst3ModuleInfo &info)
{
    // Looking an export up may load the module it is forwarded to, and so
    // run plug-in code.
    BeforePluginCall(L"Looking for entry point in module %p\n", module);
    auto getFactory = Export<GetFactoryProc>(module, "GetPluginFactory");
    auto initDll = Export<InitDllProc>(module, "InitDll");
    auto exitDll = Export<ExitDllProc>(module, "ExitDll");
    AfterPluginCall();
    if (!getFactory) {
        info.outcome.Fail(Protocol::kFailureNotAPlugin, Simple::CWideString(Protocol::kVst3NoFactoryWide.text));
        return;
    }
    LogInfo(L"Found GetPluginFactory()%s%s\n", initDll ? L", InitDll()" : L"", exitDll ? L", ExitDll()" : L"");

    if (initDll) {
        BeforePluginCall(L"%s\n", Protocol::kStageVst3InitDllWide.text);
        bool initialised = initDll();
        AfterPluginCall();
        if (!initialised) {
            info.outcome.Fail(Protocol::kFailureLoad, Simple::CWideString(Protocol::kVst3InitDllFailedWide.text));
            return;
        }
    }

    BeforePluginCall(L"%s\n", Protocol::kStageVst3GetFactoryWide.text);
    SFactory f;
    f.factory = getFactory();
    AfterPluginCall();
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
        BeforePluginCall(L"%s\n", Protocol::kStageVst3ExitDllWide.text);
        bool exited = exitDll();
        AfterPluginCall();
        if (!exited)
            LogWarn(L"ExitDll returned false\n");
    }
}

void ReportVst3Module(const CVst3ModuleInfo &info)
{
    CReportWriter report;
    BeginModuleReport(report, Protocol::kFormatVst3, info.outcome);
    report.Number(Protocol::kVst3FactoryInterface, info.factoryInterface);
    report.BeginObject(Protocol::kVst3Factory);
    report.Text(Protocol::kReportVendor, info.vendor);
    report.Text(Protocol::kReportUrl, info.url);
    report.Text(Protocol::kVst3Email, info.email);
    report.Number(Protocol::kVst3Flags, info.flags);
    report.EndObject();
    report.BeginList(Protocol::kReportClasses);
    for (int i = 0; i < info.classes.GetCount(); ++i) {
        const CVst3ClassInfo &entry = *info.classes.GetAt(i);
        report.BeginObject();
        report.Text(Protocol::kVst3Cid, entry.cidText);
        report.Text(Protocol::kVst3Category, entry.category);
        report.Text(Protocol::kReportName, entry.name);
        report.Number(Protocol::kVst3Cardinality, entry.cardinality);
        report.Number(Protocol::kVst3InfoForm, entry.infoForm);
        if (entry.infoForm >= 2) {
            report.Number(Protocol::kVst3ClassFlags, entry.classFlags);
            report.Text(Protocol::kVst3SubCategories, entry.subCategories);
            report.Text(Protocol::kReportVendor, entry.vendor);
            report.Text(Protocol::kReportVersion, entry.version);
            report.Text(Protocol::kVst3SdkVersion, entry.sdkVersion);
        }
        ReportClassIo(report, entry.io);
        ReportOutcome(report, entry.outcome);
        report.EndObject();
    }
    report.EndList();
    report.Finish();
}
