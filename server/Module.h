// The server's module data: the count of live objects and class-object locks that
// DllCanUnloadNow answers from, and the module the code lives in.
#pragma once

#include <windows.h>

namespace module {

void Lock();
void Unlock();
LONG LockCount();

// The module (DLL, or a program that links the code directly) that holds this code.
HMODULE Handle();

}  // namespace module

// Counts its owner toward the module lock for as long as the owner lives.
class ModuleReference {
public:
    ModuleReference() { module::Lock(); }
    ~ModuleReference() { module::Unlock(); }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;
};
