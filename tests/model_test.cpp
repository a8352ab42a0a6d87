// Model-based test: seeded random sequences of the eight methods on a few device and
// desktop paths (some in folders that do not exist), with random device faults, a
// desktop file held open now and then, and both device library modes. A model keeps what
// each side must hold (path -> bytes), the device library's state that shows in messages
// (open brackets, the thread's last device error, the faults still to come) and the
// texts the object must store. After every step the answer, LastError, the pending
// message and both file sets must match the model, nothing may be left open, and a move
// must leave its file whole on at least one side.
//
// VANTREL_MODEL_SEED chooses the seed (printed on failure), VANTREL_MODEL_STEPS the length.
#include "RapiApi.h"
#include "RuntimeFailure.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;
using Bytes = std::vector<std::uint8_t>;

enum Op { Init, Find, OpenRead, OpenWrite, Read, Write, ShortWrite, Delete, OpCount };
const wchar_t* const kOpNames[OpCount] = {L"init", L"find", L"open_read", L"open_write",
                                          L"read", L"write", L"short_write", L"delete"};

constexpr DWORD kNotConnected = ERROR_DEVICE_NOT_CONNECTED;

// What the device library, both file systems and the object must hold. The device part
// keeps the rules the product relies on: a bracket per successful start (a session that
// any closing ends, in the genuine mode), the thread's last error, faults counted per call.
struct Model {
    std::map<std::wstring, Bytes> device, desktop;
    std::set<std::wstring> lockedDesktop;
    std::wstring desktopRoot;
    DWORD deviceError = 0;
    LONG depth = 0;
    bool genuine = false;
    struct Fault {
        bool armed = false;
        DWORD skip = 0, times = 0, failed = 0, error = 0, value = 0;
    } faults[OpCount];
    std::optional<std::wstring> lastError;  // none until the first text is stored
    std::wstring pending;

    bool InMissingFolder(const std::wstring& path) const { return path.find(L"\\nofolder\\") != std::wstring::npos; }
    DWORD MissingCode(const std::wstring& path) const {
        return InMissingFolder(path) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }

    bool TakeFault(Op op, DWORD& error, DWORD* value = nullptr) {
        Fault& fault = faults[op];
        if (!fault.armed) return false;
        if (fault.skip > 0) {
            --fault.skip;
            return false;
        }
        if (fault.times != 0 && ++fault.failed >= fault.times) fault.armed = false;
        error = fault.error;
        if (value) *value = fault.value;
        return true;
    }
    bool Fail(DWORD code) {
        deviceError = code;
        return false;
    }
    bool Connected() { return depth > 0 || Fail(kNotConnected); }

    // --- Device library ---
    void Connect() {
        if (genuine && depth > 0) return;  // already initialised: the session stays open
        DWORD code = 0;
        if (TakeFault(Init, code)) {
            pending = L"Failed to initialise RAPI with device with error " + std::to_wstring(static_cast<long>(code));
            Disconnect();  // the failed start is closed at once
            return;
        }
        ++depth;
    }
    void Disconnect() {
        if (depth > 0) depth -= genuine ? depth : 1;
    }
    bool FindFile(const std::wstring& path) {
        DWORD code = 0;
        if (!Connected()) return false;
        if (TakeFault(Find, code)) return Fail(code);
        return device.count(path) ? true : Fail(MissingCode(path));
    }
    bool OpenForReading(const std::wstring& path) {
        DWORD code = 0;
        if (!Connected()) return false;
        if (TakeFault(OpenRead, code)) return Fail(code);
        return device.count(path) ? true : Fail(MissingCode(path));
    }
    bool Create(const std::wstring& path) {
        DWORD code = 0;
        if (!Connected()) return false;
        if (TakeFault(OpenWrite, code)) return Fail(code);
        if (InMissingFolder(path)) return Fail(ERROR_PATH_NOT_FOUND);
        // Only a file that is not there is created: one the search missed stays as it was.
        if (device.count(path)) return Fail(ERROR_FILE_EXISTS);
        device[path].clear();
        return true;
    }
    bool ReadFile() {
        DWORD code = 0;
        if (!Connected()) return false;
        return TakeFault(Read, code) ? Fail(code) : true;
    }
    // Answers whether the write reported success; `written` how many bytes it took.
    bool WriteFile(const std::wstring& path, const Bytes& data, size_t& written) {
        DWORD code = 0, value = 0;
        written = 0;
        if (!Connected()) return false;
        if (TakeFault(Write, code)) return Fail(code);
        written = data.size();
        if (TakeFault(ShortWrite, code, &value)) written = value < data.size() ? value : data.size();
        device[path].assign(data.begin(), data.begin() + written);
        return true;
    }
    bool DeleteFile(const std::wstring& path) {
        DWORD code = 0;
        if (!Connected()) return false;
        if (TakeFault(Delete, code)) return Fail(code);
        return device.erase(path) ? true : Fail(MissingCode(path));
    }

    // --- Desktop procedures ---
    bool LoadDesktop(const std::wstring& path, Bytes& data) {
        auto found = desktop.find(path);
        if (found == desktop.end()) {
            pending = L"Error cccurred while reading " + path + L"\r\nError Description: " + DescribeError(MissingCode(path));
            return false;
        }
        data = found->second;
        pending = L"";
        return true;
    }
    bool DeleteDesktop(const std::wstring& path) {
        if (!desktop.count(path) || lockedDesktop.count(path)) {
            pending = L"File: " + path + L" Was Not Found";
            return false;
        }
        desktop.erase(path);
        pending = L"";
        return true;
    }

    // --- The methods ---
    bool Search(const std::wstring& dev) {
        Connect();
        const bool found = FindFile(dev);
        lastError = found ? L"" : dev + L" Not Found.";
        Disconnect();
        return found;
    }
    bool Destroy(const std::wstring& dev) {
        Connect();
        const bool deleted = DeleteFile(dev);
        lastError = deleted ? L"" : L"File " + dev + L" Not Found";
        Disconnect();
        return deleted;
    }
    bool CopyFrom(const std::wstring& dev, const std::wstring& desk) {
        Connect();
        const bool answer = [&] {
            if (!FindFile(dev)) {
                lastError = L"File " + dev + L" Not Found. Operation Aborted.";
                return false;
            }
            const std::wstring failed = L" Occurred When Copying File " + dev + L" From CE Device.";
            if (!OpenForReading(dev)) {
                lastError = L"Failed to open file " + dev;
                return false;
            }
            // A target held open by another program cannot be replaced by the whole copy.
            if (!ReadFile() || InMissingFolder(desk) || lockedDesktop.count(desk)) {
                lastError = L"Error# " + std::to_wstring(static_cast<long>(deviceError)) + failed;
                return false;
            }
            desktop[desk] = device[dev];
            lastError = L"";
            return true;
        }();
        Disconnect();
        return answer;
    }
    bool CopyTo(const std::wstring& desk, const std::wstring& dev) {
        Connect();
        bool partial = false;  // the clean-up delete failed
        const bool answer = [&] {
            if (FindFile(dev)) {
                lastError = dev + L" already exists. Operation Cancelled.";
                return false;
            }
            if (!Create(dev)) {
                lastError = dev + L" was not created; CopyFileToPocketPC aborted.";
                return false;
            }
            Bytes data;
            if (!LoadDesktop(desk, data)) {
                lastError = pending;
                partial = !DeleteFile(dev);
                return false;
            }
            size_t written = 0;
            if (!WriteFile(dev, data, written) || written != data.size()) {
                lastError = L"Error Occurred When Copying File " + desk + L" To CE Device.\r\nError Description: ";
                partial = !DeleteFile(dev);
                return false;
            }
            lastError = L"";
            sent = data.size();
            return true;
        }();
        Disconnect();
        // A delete that failed is tried once more in a bracket of its own, after the
        // copy's (inside a move: after the move's).
        if (partial) {
            if (moving)
                partialLeft = true;
            else
                RetryDelete(dev);
        }
        return answer;
    }
    void RetryDelete(const std::wstring& dev) {
        Connect();
        DeleteFile(dev);
        const bool gone =
            !FindFile(dev) && (deviceError == ERROR_FILE_NOT_FOUND || deviceError == ERROR_PATH_NOT_FOUND);
        Disconnect();
        if (!gone) lastError = lastError.value_or(L"") + L"\r\nA partial file " + dev + L" was left on the device.";
    }
    bool MoveFrom(const std::wstring& desk, const std::wstring& dev) {
        Connect();
        const bool answer = [&] {
            if (!FindFile(dev)) {
                lastError = dev + L" Was Not Found. Move Aborted.";
                return false;
            }
            if (!CopyFrom(dev, desk)) {
                lastError = L"Copying " + dev + L" Failed. Move Aborted";
                return false;
            }
            if (!Destroy(dev)) {
                lastError = L"Error in Deleting " + dev + L" Move Aborted.";
                return false;
            }
            lastError = L"";
            return true;
        }();
        Disconnect();
        return answer;
    }
    bool MoveTo(const std::wstring& desk, const std::wstring& dev) {
        Connect();
        partialLeft = false;
        const bool answer = [&] {
            moving = true;
            const bool copied = CopyTo(desk, dev);
            moving = false;
            if (!copied) {
                lastError = L"Error in Copying " + dev + L". \r\nMove Aborted.";
                return false;
            }
            // The device file's size, in a bracket of its own, before the original goes.
            Connect();
            const bool whole = FindFile(dev) && device[dev].size() == sent;
            Disconnect();
            if (!whole) {
                lastError = L"Error in Copying " + dev + L". \r\nMove Aborted.";
                return false;
            }
            if (!DeleteDesktop(desk)) {
                lastError = L"Error in Deleting " + desk + L". \r\nMove Aborted.";
                return false;
            }
            lastError = L"";
            return true;
        }();
        Disconnect();
        if (partialLeft) RetryDelete(dev);
        return answer;
    }
    bool moving = false;       // a move to the device is calling the copy
    bool partialLeft = false;  // the copy left a half-written file for the move to delete
    size_t sent = 0;           // the bytes the last good copy to the device sent
};

class ModelTest : public vt::DeviceTest {
protected:
    // The files a side holds: every file under its root, by the path the methods use.
    static void Collect(const std::wstring& folder, const std::wstring& prefix, std::map<std::wstring, Bytes>& files) {
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                Collect(folder + L"\\" + name, prefix + L"\\" + name, files);
                files[prefix + L"\\" + name + L"\\"] = Bytes();  // a folder: the model has none
            } else {
                vt::ReadWholeFile(folder + L"\\" + name, files[prefix + L"\\" + name]);
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }

    static std::string Describe(const std::map<std::wstring, Bytes>& files) {
        std::ostringstream text;
        for (const auto& file : files) {
            text << "  " << Narrow(file.first) << " (" << file.second.size() << " bytes:";
            for (size_t i = 0; i < file.second.size() && i < 6; ++i) text << ' ' << int(file.second[i]);
            text << ")\n";
        }
        return text.str();
    }

    std::string JournalTail() const {
        const std::wstring journal = Journal();
        size_t start = journal.size();
        for (int lines = 0; lines < 40 && start > 0; ++lines) start = journal.rfind(L'\n', start - 1);
        return Narrow(start == std::wstring::npos ? journal : journal.substr(start));
    }
};

TEST_F(ModelTest, RandomSequencesMatchTheModel) {
    const unsigned seed = vt::FromEnvironment("VANTREL_MODEL_SEED", 20240611);
    const unsigned steps = vt::FromEnvironment("VANTREL_MODEL_STEPS", 3000);
    vt::Rng rng(seed);
    Model model;
    model.desktopRoot = desktopRoot;
    model.deviceError = CeGetLastError();  // the thread's device error as the run begins

    const std::vector<std::wstring> devicePaths = {L"\\a.bin", L"\\b.bin", L"\\c.bin", L"\\nofolder\\d.bin"};
    const std::vector<std::wstring> desktopPaths = {DesktopPath(L"a.bin"), DesktopPath(L"b.bin"), DesktopPath(L"c.bin"),
                                                    DesktopPath(L"nofolder\\d.bin")};
    auto randomBytes = [&] {
        Bytes bytes(rng.Below(49));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng.Next() >> 24);
        return bytes;
    };
    // A path of a side: mostly one that can exist, now and then one in a missing folder.
    auto pick = [&](const std::vector<std::wstring>& paths) { return paths[rng.Chance(12) ? 3 : rng.Below(3)]; };
    for (int i = 0; i < 3; ++i) {
        model.device[devicePaths[i]] = randomBytes();
        model.desktop[desktopPaths[i]] = randomBytes();
        PutDeviceFile(devicePaths[i], model.device[devicePaths[i]]);
        ASSERT_TRUE(vt::WriteWholeFile(desktopPaths[i], model.desktop[desktopPaths[i]]));
    }

    const char* const methodNames[] = {"CopyFileFromPocketPC", "CopyFileToPocketPC", "DestroyPocketPCFile",
                                       "Get_LastError",        "GetDLLVersion",      "MoveFromPPC",
                                       "MoveToPPC",            "SearchForPocketPCFile"};
    unsigned trueAnswers = 0, faultedSteps = 0;
    for (unsigned step = 0; step < steps; ++step) {
        // Now and then a side gets a file anew, so that the sets never run dry.
        if (rng.Chance(15)) {
            const bool onDevice = rng.Chance(50);
            const std::wstring path = onDevice ? devicePaths[rng.Below(3)] : desktopPaths[rng.Below(3)];
            const Bytes bytes = randomBytes();
            if (onDevice) {
                model.device[path] = bytes;
                PutDeviceFile(path, bytes);
            } else {
                model.desktop[path] = bytes;
                ASSERT_TRUE(vt::WriteWholeFile(path, bytes));
            }
        }

        standIn.Clear();
        std::ostringstream what;
        const unsigned method = rng.Below(8);
        const std::wstring dev = pick(devicePaths), desk = pick(desktopPaths);
        what << methodNames[method];
        if (method != 3 && method != 4) what << " device " << Narrow(dev);
        if (method <= 1 || method >= 5) {
            if (method != 7) what << " desktop " << Narrow(desk);
        }

        model.genuine = rng.Chance(20);
        if (model.genuine) {
            standIn.SetMode(L"genuine");
            what << " [genuine]";
        }
        for (auto& fault : model.faults) fault = Model::Fault{};
        if (rng.Chance(45)) {
            ++faultedSteps;
            const unsigned count = 1 + rng.Below(2);
            for (unsigned i = 0; i < count; ++i) {
                static const DWORD codes[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL,
                                              0x80004005u};
                const Op op = static_cast<Op>(rng.Below(OpCount));
                Model::Fault fault;
                fault.armed = true;
                fault.skip = rng.Below(3);
                fault.times = 1 + rng.Below(2);
                fault.error = codes[rng.Below(4)];
                fault.value = rng.Below(8);
                model.faults[op] = fault;
                standIn.SetFault(kOpNames[op], fault.skip, fault.times, fault.error, fault.value);
                what << " [fault " << Narrow(kOpNames[op]) << " skip " << fault.skip << " times " << fault.times
                     << " error " << fault.error << " value " << fault.value << "]";
            }
        }
        // A desktop file held open by someone else cannot be deleted.
        HANDLE held = INVALID_HANDLE_VALUE;
        model.lockedDesktop.clear();
        if (rng.Chance(10)) {
            const std::wstring path = desktopPaths[rng.Below(3)];
            held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (held != INVALID_HANDLE_VALUE) {
                model.lockedDesktop.insert(path);
                what << " [held open " << Narrow(path) << "]";
            }
        }

        const auto deviceBefore = model.device;
        const auto desktopBefore = model.desktop;
        Bstr devArg(dev), deskArg(desk), text;
        VARIANT_BOOL answer = 1;  // poisoned
        HRESULT hr = S_OK;
        bool expected = false;
        std::wstring expectedText;
        switch (method) {
            case 0: expected = model.CopyFrom(dev, desk); hr = object->CopyFileFromPocketPC(devArg.Ref(), deskArg.Ref(), &answer); break;
            case 1: expected = model.CopyTo(desk, dev); hr = object->CopyFileToPocketPC(deskArg.Ref(), devArg.Ref(), &answer); break;
            case 2: expected = model.Destroy(dev); hr = object->DestroyPocketPCFile(devArg.Get(), &answer); break;
            case 3:
                expectedText = model.lastError.value_or(L"");
                hr = object->Get_LastError(text.Out());
                break;
            case 4:
                expectedText = L"1.0.40";
                hr = object->GetDLLVersion(text.Out());
                break;
            case 5: expected = model.MoveFrom(desk, dev); hr = object->MoveFromPPC(deskArg.Ref(), devArg.Ref(), &answer); break;
            case 6: expected = model.MoveTo(desk, dev); hr = object->MoveToPPC(deskArg.Ref(), devArg.Ref(), &answer); break;
            case 7: expected = model.Search(dev); hr = object->SearchForPocketPCFile(devArg.Ref(), &answer); break;
        }
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

        std::map<std::wstring, Bytes> deviceNow, desktopNow;
        Collect(deviceRoot, L"", deviceNow);
        Collect(desktopRoot, desktopRoot, desktopNow);
        Bstr stored;
        object->get_LastError(stored.Out());

        std::ostringstream wrong;
        if (hr != S_OK) wrong << "hr " << std::hex << hr << std::dec << "\n";
        if (method == 3 || method == 4) {
            if (text.Str() != expectedText) wrong << "answer \"" << Narrow(text.Str()) << "\", model \"" << Narrow(expectedText) << "\"\n";
        } else {
            if (answer != (expected ? VARIANT_TRUE : VARIANT_FALSE))
                wrong << "answer " << answer << ", model " << (expected ? "True" : "False") << "\n";
            if (expected) ++trueAnswers;
        }
        if (stored.IsNull() != !model.lastError.has_value() || stored.Str() != model.lastError.value_or(L""))
            wrong << "LastError \"" << Narrow(stored.Str()) << "\"" << (stored.IsNull() ? " (none)" : "") << ", model \""
                  << Narrow(model.lastError.value_or(L"(none)")) << "\"\n";
        if (GetPendingMessage() != model.pending)
            wrong << "pending message \"" << Narrow(GetPendingMessage()) << "\", model \"" << Narrow(model.pending) << "\"\n";
        if (deviceNow != model.device)
            wrong << "device holds\n" << Describe(deviceNow) << "model\n" << Describe(model.device);
        if (desktopNow != model.desktop)
            wrong << "desktop holds\n" << Describe(desktopNow) << "model\n" << Describe(model.desktop);
        if (standIn.OpenHandles() != 0 || standIn.OpenBrackets() != 0 || standIn.BracketDepth() != 0 || model.depth != 0)
            wrong << "left open: handles " << standIn.OpenHandles() << ", brackets " << standIn.OpenBrackets()
                  << ", model depth " << model.depth << "\n";
        // A move never loses its file: whole at its source or its destination, whatever failed.
        if (method == 5 && deviceBefore.count(dev)) {
            const Bytes& source = deviceBefore.at(dev);
            const bool kept = (deviceNow.count(dev) && deviceNow[dev] == source) ||
                              (desktopNow.count(desk) && desktopNow[desk] == source);
            if (!kept) wrong << "the move from the device lost " << Narrow(dev) << "\n";
        }
        if (method == 6 && desktopBefore.count(desk)) {
            const Bytes& source = desktopBefore.at(desk);
            const bool kept = (desktopNow.count(desk) && desktopNow[desk] == source) ||
                              (deviceNow.count(dev) && deviceNow[dev] == source);
            if (!kept) wrong << "the move to the device lost " << Narrow(desk) << "\n";
        }
        if (!wrong.str().empty()) {
            FAIL() << "seed " << seed << " (VANTREL_MODEL_SEED), step " << step << ": " << what.str() << "\n"
                   << wrong.str() << "journal (last lines):\n" << JournalTail();
        }
    }
    std::printf("model: seed %u, %u steps, %u with faults, %u True answers\n", seed, steps, faultedSteps, trueAnswers);
    EXPECT_GT(trueAnswers, steps / 10) << "the sequence hardly reached the successful paths";
}

}  // namespace
