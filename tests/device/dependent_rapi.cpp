// A rapi.dll that imports a DLL of its own (vtplant.dll), which is found only where nobody
// should look: the current folder and PATH. Loaded with the search flags, it cannot load.
#include <windows.h>

extern "C" __declspec(dllimport) int WINAPI VtPlantMark();

extern "C" __declspec(dllexport) int WINAPI DependentRapiMark() { return VtPlantMark(); }
