// The part of the VST 3 module interface the scan server calls, declared from
// its published documentation for 32-bit and 64-bit Windows: the module's
// exports, the factory in its three versions, the component with its buses,
// and the host application object a component is initialised with. Interfaces
// are COM-compatible: an object starts with a pointer to its table of
// functions, the inherited functions first, each taking the object first and
// called with the standard convention of 32-bit Windows (the callee removes
// the arguments; 64-bit Windows has one convention). Interface ids are in the
// byte order of Windows GUIDs. Records are naturally aligned; every size and
// offset is checked below for the machine being built.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

namespace Vst3 {

#define VST3_CALL __stdcall

typedef int32_t tresult;
typedef char char8;
typedef char16_t char16;
typedef uint8_t TBool;
// A class or interface id: 16 bytes.
typedef uint8_t TUID[16];
typedef char16 String128[128];

// Results on Windows are COM's.
const tresult kResultOk = 0;
const tresult kResultTrue = kResultOk;
const tresult kResultFalse = 1;
const tresult kNoInterface = static_cast<tresult>(0x80004002);
const tresult kInvalidArgument = static_cast<tresult>(0x80070057);
const tresult kNotImplemented = static_cast<tresult>(0x80004001);
const tresult kInternalError = static_cast<tresult>(0x80004005);
const tresult kNotInitialized = static_cast<tresult>(0x8000FFFF);
const tresult kOutOfMemory = static_cast<tresult>(0x8007000E);

// An id as the documentation writes it: four 32-bit numbers, printed as 32
// hexadecimal digits in this order. On Windows the bytes are those of a GUID:
// the first number and the two halves of the second in little-endian order,
// the last two in big-endian order.
struct SUid {
    uint32_t l1, l2, l3, l4;
};
inline void ToBytes(const SUid &uid, TUID bytes)
{
    const uint32_t little[3] = {uid.l1, uid.l2 >> 16, uid.l2 & 0xFFFF};
    const int sizes[3] = {4, 2, 2};
    int at = 0;
    for (int part = 0; part < 3; ++part)
        for (int i = 0; i < sizes[part]; ++i)
            bytes[at++] = static_cast<uint8_t>(little[part] >> (8 * i));
    for (uint32_t big : {uid.l3, uid.l4})
        for (int i = 3; i >= 0; --i)
            bytes[at++] = static_cast<uint8_t>(big >> (8 * i));
}

inline SUid FromBytes(const TUID bytes)
{
    auto little = [bytes](int at, int count) {
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | bytes[at + i];
        return value;
    };
    auto big = [bytes](int at) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | bytes[at + i];
        return value;
    };
    return SUid{little(0, 4), (little(4, 2) << 16) | little(6, 2), big(8), big(12)};
}

inline bool Equal(const TUID a, const TUID b)
{
    for (int i = 0; i < 16; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

const SUid kFUnknownIid = {0x00000000, 0x00000000, 0xC0000000, 0x00000046};
const SUid kIPluginFactoryIid = {0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F};
const SUid kIPluginFactory2Iid = {0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB};
const SUid kIPluginFactory3Iid = {0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931};
const SUid kIPluginBaseIid = {0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625};
const SUid kIComponentIid = {0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802};
const SUid kIHostApplicationIid = {0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5};

// The module's exports. InitDll and ExitDll are optional on Windows; a module
// whose InitDll answers false is not to be used. GetPluginFactory hands over
// one reference to the factory.
struct IPluginFactory;
typedef bool(VST3_CALL *InitDllProc)();
typedef bool(VST3_CALL *ExitDllProc)();
typedef IPluginFactory *(VST3_CALL *GetFactoryProc)();

// The categories of the classes the server looks into.
const char kAudioModuleClass[] = "Audio Module Class";
const char kComponentControllerClass[] = "Component Controller Class";

struct FUnknown;
struct FUnknownVtbl {
    tresult(VST3_CALL *queryInterface)(FUnknown *self, const TUID iid, void **object);
    uint32_t(VST3_CALL *addRef)(FUnknown *self);
    uint32_t(VST3_CALL *release)(FUnknown *self);
};
struct FUnknown {
    const FUnknownVtbl *vtbl;
};

// The factory's own information.
struct PFactoryInfo {
    enum { kNameSize = 64, kURLSize = 256, kEmailSize = 128 };
    enum { kClassesDiscardable = 1 << 0, kLicenseCheck = 1 << 1, kComponentNonDiscardable = 1 << 3, kUnicode = 1 << 4 };
    char8 vendor[kNameSize];
    char8 url[kURLSize];
    char8 email[kEmailSize];
    int32_t flags;
};

// One class, first form: texts of 8-bit characters.
struct PClassInfo {
    enum { kManyInstances = 0x7FFFFFFF, kCategorySize = 32, kNameSize = 64 };
    TUID cid;
    int32_t cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
};

// Second form: with class flags, sub-categories ("Fx|Delay"), vendor, version
// and the SDK version it was built with.
struct PClassInfo2 {
    enum { kVendorSize = 64, kVersionSize = 64, kSubCategoriesSize = 128 };
    TUID cid;
    int32_t cardinality;
    char8 category[PClassInfo::kCategorySize];
    char8 name[PClassInfo::kNameSize];
    uint32_t classFlags;
    char8 subCategories[kSubCategoriesSize];
    char8 vendor[kVendorSize];
    char8 version[kVersionSize];
    char8 sdkVersion[kVersionSize];
};

// Third form: the second with its name, vendor and versions in 16-bit
// characters.
struct PClassInfoW {
    TUID cid;
    int32_t cardinality;
    char8 category[PClassInfo::kCategorySize];
    char16 name[PClassInfo::kNameSize];
    uint32_t classFlags;
    char8 subCategories[PClassInfo2::kSubCategoriesSize];
    char16 vendor[PClassInfo2::kVendorSize];
    char16 version[PClassInfo2::kVersionSize];
    char16 sdkVersion[PClassInfo2::kVersionSize];
};

struct IPluginFactory;
struct IPluginFactoryVtbl {
    FUnknownVtbl unknown;
    tresult(VST3_CALL *getFactoryInfo)(IPluginFactory *self, PFactoryInfo *info);
    int32_t(VST3_CALL *countClasses)(IPluginFactory *self);
    tresult(VST3_CALL *getClassInfo)(IPluginFactory *self, int32_t index, PClassInfo *info);
    tresult(VST3_CALL *createInstance)(IPluginFactory *self, const char *cid, const char *iid, void **object);
};
struct IPluginFactory {
    const IPluginFactoryVtbl *vtbl;
};

struct IPluginFactory2;
struct IPluginFactory2Vtbl {
    IPluginFactoryVtbl factory;
    tresult(VST3_CALL *getClassInfo2)(IPluginFactory2 *self, int32_t index, PClassInfo2 *info);
};
struct IPluginFactory2 {
    const IPluginFactory2Vtbl *vtbl;
};

struct IPluginFactory3;
struct IPluginFactory3Vtbl {
    IPluginFactory2Vtbl factory2;
    tresult(VST3_CALL *getClassInfoUnicode)(IPluginFactory3 *self, int32_t index, PClassInfoW *info);
    tresult(VST3_CALL *setHostContext)(IPluginFactory3 *self, FUnknown *context);
};
struct IPluginFactory3 {
    const IPluginFactory3Vtbl *vtbl;
};

// Media types, directions and kinds of bus.
enum { kAudio = 0, kEvent = 1 };
enum { kInput = 0, kOutput = 1 };
enum { kMain = 0, kAux = 1 };

struct BusInfo {
    enum { kDefaultActive = 1 << 0 };
    int32_t mediaType;
    int32_t direction;
    int32_t channelCount;
    String128 name;
    int32_t busType;
    uint32_t flags;
};

struct IComponent;
struct IComponentVtbl {
    FUnknownVtbl unknown;
    // IPluginBase
    tresult(VST3_CALL *initialize)(IComponent *self, FUnknown *context);
    tresult(VST3_CALL *terminate)(IComponent *self);
    // IComponent
    tresult(VST3_CALL *getControllerClassId)(IComponent *self, TUID classId);
    tresult(VST3_CALL *setIoMode)(IComponent *self, int32_t mode);
    int32_t(VST3_CALL *getBusCount)(IComponent *self, int32_t type, int32_t direction);
    tresult(VST3_CALL *getBusInfo)(IComponent *self, int32_t type, int32_t direction, int32_t index, BusInfo *bus);
    tresult(VST3_CALL *getRoutingInfo)(IComponent *self, void *inInfo, void *outInfo);
    tresult(VST3_CALL *activateBus)(IComponent *self, int32_t type, int32_t direction, int32_t index, TBool state);
    tresult(VST3_CALL *setActive)(IComponent *self, TBool state);
    tresult(VST3_CALL *setState)(IComponent *self, FUnknown *state);
    tresult(VST3_CALL *getState)(IComponent *self, FUnknown *state);
};
struct IComponent {
    const IComponentVtbl *vtbl;
};

// The host's object a component is initialised with.
struct IHostApplication;
struct IHostApplicationVtbl {
    FUnknownVtbl unknown;
    tresult(VST3_CALL *getName)(IHostApplication *self, String128 name);
    tresult(VST3_CALL *createInstance)(IHostApplication *self, TUID cid, TUID iid, void **object);
};
struct IHostApplication {
    const IHostApplicationVtbl *vtbl;
};

// Sizes and offsets, the same on both machines for the records.
static_assert(sizeof(char16) == 2, "16-bit characters");
static_assert(sizeof(TUID) == 16, "16-byte ids");
static_assert(sizeof(PFactoryInfo) == 452, "PFactoryInfo");
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320 &&
                  offsetof(PFactoryInfo, flags) == 448,
              "PFactoryInfo members");
static_assert(sizeof(PClassInfo) == 116, "PClassInfo");
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
                  offsetof(PClassInfo, name) == 52,
              "PClassInfo members");
static_assert(sizeof(PClassInfo2) == 440, "PClassInfo2");
static_assert(offsetof(PClassInfo2, classFlags) == 116 && offsetof(PClassInfo2, subCategories) == 120 &&
                  offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312 &&
                  offsetof(PClassInfo2, sdkVersion) == 376,
              "PClassInfo2 members");
static_assert(sizeof(PClassInfoW) == 696, "PClassInfoW");
static_assert(offsetof(PClassInfoW, name) == 52 && offsetof(PClassInfoW, classFlags) == 180 &&
                  offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
                  offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568,
              "PClassInfoW members");
static_assert(sizeof(BusInfo) == 276, "BusInfo");
static_assert(offsetof(BusInfo, direction) == 4 && offsetof(BusInfo, channelCount) == 8 &&
                  offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268 &&
                  offsetof(BusInfo, flags) == 272,
              "BusInfo members");

// The tables: one pointer a function, in the documentation's order.
#ifdef _WIN64
static_assert(sizeof(void *) == 8, "the 64-bit tables");
#else
static_assert(sizeof(void *) == 4, "the 32-bit tables");
#endif
const size_t kSlot = sizeof(void *);
static_assert(offsetof(FUnknownVtbl, queryInterface) == 0 * kSlot && offsetof(FUnknownVtbl, addRef) == 1 * kSlot &&
                  offsetof(FUnknownVtbl, release) == 2 * kSlot && sizeof(FUnknownVtbl) == 3 * kSlot,
              "FUnknown");
static_assert(offsetof(IPluginFactoryVtbl, getFactoryInfo) == 3 * kSlot &&
                  offsetof(IPluginFactoryVtbl, countClasses) == 4 * kSlot &&
                  offsetof(IPluginFactoryVtbl, getClassInfo) == 5 * kSlot &&
                  offsetof(IPluginFactoryVtbl, createInstance) == 6 * kSlot && sizeof(IPluginFactoryVtbl) == 7 * kSlot,
              "IPluginFactory");
static_assert(offsetof(IPluginFactory2Vtbl, getClassInfo2) == 7 * kSlot && sizeof(IPluginFactory2Vtbl) == 8 * kSlot,
              "IPluginFactory2");
static_assert(offsetof(IPluginFactory3Vtbl, getClassInfoUnicode) == 8 * kSlot &&
                  offsetof(IPluginFactory3Vtbl, setHostContext) == 9 * kSlot &&
                  sizeof(IPluginFactory3Vtbl) == 10 * kSlot,
              "IPluginFactory3");
static_assert(offsetof(IComponentVtbl, initialize) == 3 * kSlot && offsetof(IComponentVtbl, terminate) == 4 * kSlot &&
                  offsetof(IComponentVtbl, getControllerClassId) == 5 * kSlot &&
                  offsetof(IComponentVtbl, setIoMode) == 6 * kSlot &&
                  offsetof(IComponentVtbl, getBusCount) == 7 * kSlot &&
                  offsetof(IComponentVtbl, getBusInfo) == 8 * kSlot &&
                  offsetof(IComponentVtbl, getRoutingInfo) == 9 * kSlot &&
                  offsetof(IComponentVtbl, activateBus) == 10 * kSlot &&
                  offsetof(IComponentVtbl, setActive) == 11 * kSlot &&
                  offsetof(IComponentVtbl, setState) == 12 * kSlot &&
                  offsetof(IComponentVtbl, getState) == 13 * kSlot && sizeof(IComponentVtbl) == 14 * kSlot,
              "IComponent");
static_assert(offsetof(IHostApplicationVtbl, getName) == 3 * kSlot &&
                  offsetof(IHostApplicationVtbl, createInstance) == 4 * kSlot &&
                  sizeof(IHostApplicationVtbl) == 5 * kSlot,
              "IHostApplication");
static_assert(sizeof(FUnknown) == kSlot && sizeof(IPluginFactory) == kSlot && sizeof(IComponent) == kSlot,
              "an object starts with its table");

}  // namespace Vst3
