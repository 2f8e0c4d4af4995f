// Identity of the Corvane virtual camera filter, shared with the installer.
#pragma once

#include <windows.h>

// {B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}: the one class the filter library serves.
inline constexpr GUID CLSID_CorvaneFilter = {
    0xB8C8C4E5, 0x5F5A, 0x4A5A, {0x8F, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}};

inline constexpr wchar_t kCorvaneFilterName[] = L"Corvane";  // friendly and instance name
inline constexpr wchar_t kCorvanePinName[] = L"Output";
inline constexpr wchar_t kCorvaneFilterDll[] = L"CorvaneFilter.dll";

// Merit in the default DirectShow category, and in the video input category.
inline constexpr DWORD kCorvaneMerit = 0x200000;  // MERIT_DO_NOT_USE
inline constexpr DWORD kCorvaneDeviceMerit = kCorvaneMerit + 1;
