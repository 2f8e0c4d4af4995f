// The installer's platform on Windows: the administrator test, the program's
// own path, COM, the filter library and the console.
#pragma once

#include "virtual_camera/installer/installer.h"

namespace corvane::installer {

class WindowsPlatform final : public Platform {
public:
    bool IsRunningAsAdministrator() override;
    ModulePath ModuleFileName() override;
    bool FileExists(const std::wstring& path) override;
    HResult InitializeCom() override;
    void UninitializeCom() override;
    HResult CreateFilterInstance() override;
    LoadedLibrary LoadFilterLibrary(const std::wstring& path) override;
    ExportCall FindExport(void* library, const char* name) override;
    void FreeFilterLibrary(void* library) override;
    void Write(Stream stream, const std::wstring& text) override;
    std::uint32_t ConsoleProcessCount() override;
    void WaitForKey() override;
};

}  // namespace corvane::installer
