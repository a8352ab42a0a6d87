// Shared pieces of the C++ tests: owned BSTRs, scratch folders, the device stand-in's
// controls, and a fixture holding a Vantrel object on an apartment thread with a fresh
// device folder and desktop folder for every test. TearDown checks that the test left
// nothing open on the device.
#pragma once

#include "DesktopProcedures.h"
#include "StandInControl.h"
#include "Vantrel.h"
#include "VantrelInterface.h"
#include "VantrelModule.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// An owned BSTR. Bstr::Null() holds no string at all.
class Bstr {
public:
    Bstr() = default;
    Bstr(const wchar_t* text) : text_(SysAllocString(text)) {}
    Bstr(const std::wstring& text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(text_); }
    // Byte for byte, so a string of an odd byte length stays one.
    Bstr(const Bstr& other)
        : text_(other.text_ ? SysAllocStringByteLen(reinterpret_cast<const char*>(other.text_),
                                                    SysStringByteLen(other.text_))
                            : nullptr) {}
    Bstr& operator=(const Bstr& other) {
        if (this != &other) {
            Bstr copy(other);
            std::swap(text_, copy.text_);
        }
        return *this;
    }
    static Bstr Null() { return Bstr(); }
    // Takes ownership of a BSTR answered by a call.
    static Bstr Adopt(BSTR text) {
        Bstr owned;
        owned.text_ = text;
        return owned;
    }

    BSTR Get() const { return text_; }
    BSTR* Ref() { return &text_; }  // for BSTR* parameters; the callee must not change it
    // Releases the held string and answers the slot, for out parameters.
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    bool IsNull() const { return text_ == nullptr; }
    std::wstring Str() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_ = nullptr;
};

// Narrow rendering for failure output.
std::string Narrow(const std::wstring& text);

// A fresh empty folder under the temporary folder; RemoveTree deletes it and all in it.
std::wstring MakeScratchFolder(const wchar_t* prefix);
void RemoveTree(const std::wstring& folder);

// Whole-file helpers for desktop (host) files.
bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>& bytes);
bool FileExists(const std::wstring& path);
std::vector<std::uint8_t> PatternBytes(std::size_t count, unsigned seed = 1);

// The stand-in's journal split into lines, and the function name that starts each line.
std::vector<std::wstring> JournalLines(const std::wstring& journal);
std::vector<std::wstring> JournalCalls(const std::wstring& journal);

// Fixture: COM initialised (apartment), the stand-in bound, cleared and pointed at a
// fresh device folder, a fresh desktop folder, and one Vantrel object.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Device paths are "\name"; the stand-in keeps them under deviceRoot.
    std::wstring DeviceHostPath(const std::wstring& devicePath) const;
    void PutDeviceFile(const std::wstring& devicePath, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> DeviceFileBytes(const std::wstring& devicePath) const;
    bool DeviceFileExists(const std::wstring& devicePath) const;
    std::wstring DesktopPath(const std::wstring& name) const { return desktopRoot + L"\\" + name; }

    std::wstring LastError();  // through the property get
    std::wstring Journal() const;
    void ExpectNothingOpen(const char* where);

    StandIn standIn;
    std::wstring deviceRoot;
    std::wstring desktopRoot;
    _Vantrel* object = nullptr;

private:
    bool comInitialised_ = false;
};

// A small seeded generator for the random runs: the same seed gives the same sequence.
class Rng {
public:
    explicit Rng(unsigned seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    unsigned Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    unsigned Below(unsigned n) { return Next() % n; }
    bool Chance(unsigned percent) { return Below(100) < percent; }

private:
    unsigned state_;
};

// A number from the environment (decimal or 0x hex), or the fallback when it is not set.
unsigned FromEnvironment(const char* name, unsigned fallback);

// A minimal automation object whose reference count and calls are watched. With a default
// value (a path, say) it answers that text when asked for its value; without one it has
// none, so a conversion to text fails.
class CountedDispatch : public IDispatch {
public:
    explicit CountedDispatch(const wchar_t* defaultValue = nullptr) : defaultValue_(defaultValue) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override;

    ULONG references = 1;
    int invoked = 0;  // a conversion to text asks for the default value

private:
    const wchar_t* defaultValue_;
};

// Creates a Vantrel object held directly by the test program (reference count 1).
_Vantrel* NewVantrel();

// The component's settings (Software\Pelbrook_Vantrel) for this test process alone. While
// it lives, HKEY_CURRENT_USER (and, when asked, HKEY_LOCAL_MACHINE) of this process stand for
// keys of its own (RegOverridePredefKey), so a setting written here is never read by
// another test that runs meanwhile in the same Wine prefix, and none written there is read
// here. The keys go when it does. One at a time per process.
class PrivateSettings {
public:
    explicit PrivateSettings(bool machineToo = false);
    ~PrivateSettings();
    PrivateSettings(const PrivateSettings&) = delete;
    PrivateSettings& operator=(const PrivateSettings&) = delete;
    bool Ready() const { return ready_; }

    // root: HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE (the private stand-in of each).
    bool SetDword(HKEY root, const wchar_t* name, DWORD value);
    // The text with its terminator, or (terminated false) exactly its characters, as a
    // careless writer may leave a REG_SZ.
    bool SetText(HKEY root, const wchar_t* name, const std::wstring& text, bool terminated = true);
    // A REG_SZ of exactly these bytes (an odd count, say).
    bool SetTextBytes(HKEY root, const wchar_t* name, const void* bytes, DWORD size);
    void Remove(HKEY root, const wchar_t* name);

private:
    HKEY Settings(HKEY root) const { return root == HKEY_LOCAL_MACHINE ? machine_ : user_; }
    std::wstring base_;
    HKEY userRoot_ = nullptr, machineRoot_ = nullptr;  // what each predefined key stands for
    HKEY user_ = nullptr, machine_ = nullptr;          // Software\Pelbrook_Vantrel under each
    bool machineToo_;
    bool ready_ = false;
};

// While it lives, one entry of this program's import table (or of `module`'s) points at a
// replacement: the product's code linked into the program calls it instead of the
// system's function. For what the system does only on Windows, or never on demand. One
// patch per function at a time; Applied() is false when the module does not import it.
class ImportPatch {
public:
    ImportPatch(const char* dll, const char* function, void* replacement, HMODULE module = nullptr);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;
    bool Applied() const { return slot_ != nullptr; }
    void* Original() const { return original_; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// While it lives, FlushFileBuffers fails with `error` (a disk that cannot keep what it took).
class FailingFlush {
public:
    explicit FailingFlush(DWORD error);
    bool Applied() const { return patch_.Applied(); }

private:
    ImportPatch patch_;
};

// While it lives, the desktop file calls keep two rules of Windows that Wine does not:
// CreateFileW with CREATE_ALWAYS over an existing hidden or system file fails with
// ERROR_ACCESS_DENIED unless those attributes are asked for again, and SetEndOfFile on a
// character device (NUL, CON) succeeds. WriteFile counts the bytes given to anything that
// is not a disk file.
class WindowsFileRules {
public:
    WindowsFileRules();
    // SetEndOfFile is patched only where the program imports it: a copy that writes a fresh
    // temporary file and puts it in place never empties a file.
    bool Applied() const { return create_.Applied() && write_.Applied(); }
    static LONG BytesWrittenToDevices();

private:
    ImportPatch create_, endOfFile_, write_;
};

// While it lives, ReplaceFileW fails with one of its documented errors and leaves the files
// as its documentation says for that error (ERROR_UNABLE_TO_REMOVE_REPLACED: both keep their
// names; ERROR_UNABLE_TO_MOVE_REPLACEMENT: with a backup name both keep theirs, without one
// the replaced file is gone; ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the replaced file is under
// the backup name, or "<replaced>.old" without one, and the replacement keeps its own).
// The next `failingMoves` MoveFileExW calls then fail with ERROR_ACCESS_DENIED, for a
// replace that cannot be put right.
class FailingReplace {
public:
    explicit FailingReplace(DWORD error, int failingMoves = 0);
    bool Applied() const { return replace_.Applied() && move_.Applied(); }

private:
    ImportPatch replace_, move_;
};

// While it lives, the desktop file calls of the product's code in this program keep what a
// power cut would find on the disk: bytes written to a file reach it only once the file is
// flushed (FlushFileBuffers), and a rename by MoveFileExW only with MOVEFILE_WRITE_THROUGH
// (ReplaceFileW counts as written through: it offers no other way). Crash() then leaves the
// folders as such a cut would: a file with writes not flushed is emptied, and each rename
// not written through is undone, newest first. Files written before it lived count as on
// the disk. One at a time.
class VolatileDisk {
public:
    VolatileDisk();
    ~VolatileDisk();
    VolatileDisk(const VolatileDisk&) = delete;
    VolatileDisk& operator=(const VolatileDisk&) = delete;
    bool Applied() const;
    void Crash();

private:
    ImportPatch create_, write_, flush_, close_, move_, replace_;
};

}  // namespace vt
