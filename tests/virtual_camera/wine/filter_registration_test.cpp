// Registration of the filter DLL, as the installer does it: from a thread in
// a single-threaded apartment, through the DLL's exports.
#include <windows.h>
#include <dshow.h>

#include <string>

#include "tests/virtual_camera/wine/wine_check.h"
#include "tests/virtual_camera/wine/wine_support.h"
#include "virtual_camera/filter/filter_ids.h"

using namespace winetest;

namespace {

// Takes the DLL through registering, use and unregistering, and reads the outcome back from the
// registry, the device categories and the DLL's own answer on unloading. Each test enters its
// apartment before it loads the library, and since locals are destroyed in reverse order,
// interface holders declared later let go before either ends. Registry entries outlive a test, so
// those that depend on them call DllRegisterServer themselves. A failed registry read becomes a
// marker string, which lets a test check for absence with a plain comparison.
std::wstring RegistryString(const wchar_t* key, const wchar_t* value) {
    wchar_t text[MAX_PATH] = {};
    DWORD bytes = sizeof text;
    // The size is in bytes, not characters. A missing key, a value of another type and text too
    // long for the buffer all end up as the same marker.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key, value, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    return text;
}

std::wstring ClsidKey() {
    wchar_t clsid[64] = {};
    // The braced text form takes 38 characters and a terminator, so 64 leaves room.
    StringFromGUID2(CLSID_CorvaneFilter, clsid, 64);
    return std::wstring(L"CLSID\\") + clsid;
}

// Ignores case, as Windows paths do.
bool Same(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

WINE_TEST(registration, register_twice_lists_one_device_with_one_output_pin) {
    const Apartment sta(COINIT_APARTMENTTHREADED);
    const FilterLibrary dll;
    REQUIRE(dll.handle() != nullptr);
    CHECK_EQ(Hr{dll.Call("DllRegisterServer")}, Hr{S_OK});
    // Registering over an existing registration must succeed too; the counts of 1 below show that
    // it added no duplicate.
    CHECK_EQ(Hr{dll.Call("DllRegisterServer")}, Hr{S_OK});

    // COM server keys.
    const std::wstring key = ClsidKey();
    // A null value name reads the key's default value.
    CHECK(RegistryString(key.c_str(), nullptr) == L"Corvane");
    CHECK(Same(RegistryString((key + L"\\InprocServer32").c_str(), nullptr), FilterDllPath()));
    CHECK(RegistryString((key + L"\\InprocServer32").c_str(), L"ThreadingModel") == L"Both");

    // One registration in each category.
    CHECK_EQ(CountDevices(CLSID_LegacyAmFilterCategory, L"Corvane"), 1);
    Com<IMoniker> moniker;
    CHECK_EQ(CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane", moniker.Out()), 1);
    REQUIRE(moniker);

    // The device builds the filter, with one output pin "Output".
    Com<IBaseFilter> filter;
    REQUIRE(SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.OutVoid())));
    CLSID clsid{};
    CHECK(SUCCEEDED(filter->GetClassID(&clsid)) && clsid == CLSID_CorvaneFilter);
    Com<IEnumPins> pins;
    REQUIRE(SUCCEEDED(filter->EnumPins(pins.Out())));
    int count = 0;
    for (;;) {
        Com<IPin> pin;
        // Asking for one pin allows the null fetched count. Anything but S_OK, including S_FALSE
        // at the end, stops the loop.
        if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
        ++count;
        PIN_INFO info{};
        REQUIRE(SUCCEEDED(pin->QueryPinInfo(&info)));
        CHECK(std::wstring(info.achName) == L"Output");
        CHECK_EQ(static_cast<int>(info.dir), static_cast<int>(PINDIR_OUTPUT));
        // QueryPinInfo hands over a reference to the filter, which would leak if not released
        // here.
        if (info.pFilter != nullptr) info.pFilter->Release();
    }
    // Without any pin the checks in the loop would never run; this count catches that.
    CHECK_EQ(count, 1);
}

WINE_TEST(registration, class_object_and_unload) {
    const Apartment sta(COINIT_APARTMENTTHREADED);
    const FilterLibrary dll;
    REQUIRE(dll.handle() != nullptr);
    static constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Starts non-null, so the null check below proves that the failed call cleared it.
    void* out = reinterpret_cast<void*>(1);
    CHECK_EQ(Hr{dll.GetClassObject(kOtherClass, IID_IClassFactory, &out)}, Hr{CLASS_E_CLASSNOTAVAILABLE});
    CHECK(out == nullptr);
    CHECK_EQ(Hr{dll.GetClassObject(CLSID_CorvaneFilter, IID_IPersist, &out)}, Hr{E_NOINTERFACE});

    CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_OK});
    {
        // The inner scope releases the pin before the library is asked again.
        Com<IBaseFilter> filter;
        REQUIRE(SUCCEEDED(dll.CreateFilter(filter.Out())));
        CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_FALSE});
        // The pin keeps the filter, and with it the library, alive.
        Com<IPin> pin;
        REQUIRE(SUCCEEDED(filter->FindPin(L"Output", pin.Out())));
        filter.Reset();
        CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_FALSE});
    }
    CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_OK});

    Com<IClassFactory> factory;
    REQUIRE(SUCCEEDED(dll.GetClassObject(CLSID_CorvaneFilter, IID_IClassFactory, factory.OutVoid())));
    // A class factory alone, with no filter built, must also keep the library loaded.
    CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_FALSE});
    factory.Reset();
    CHECK_EQ(Hr{dll.Call("DllCanUnloadNow")}, Hr{S_OK});
}

WINE_TEST(registration, unregister_removes_both_categories_and_keys) {
    const Apartment sta(COINIT_APARTMENTTHREADED);
    const FilterLibrary dll;
    REQUIRE(dll.handle() != nullptr);
    // Without this the zero counts below could pass with nothing ever registered.
    REQUIRE(SUCCEEDED(dll.Call("DllRegisterServer")));
    CHECK_EQ(Hr{dll.Call("DllUnregisterServer")}, Hr{S_OK});
    CHECK_EQ(CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane"), 0);
    CHECK_EQ(CountDevices(CLSID_LegacyAmFilterCategory, L"Corvane"), 0);
    CHECK(RegistryString(ClsidKey().c_str(), nullptr) == L"<missing>");
    // Nothing left to remove from the video input category: the mapper's failure.
    CHECK(FAILED(dll.Call("DllUnregisterServer")));
    // And it can be registered again.
    CHECK_EQ(Hr{dll.Call("DllRegisterServer")}, Hr{S_OK});
    CHECK_EQ(CountDevices(CLSID_VideoInputDeviceCategory, L"Corvane"), 1);
}

int main(int argc, char** argv) { return winetest::RunAll(argc, argv); }
