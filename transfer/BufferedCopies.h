// The copies of the Vantrel class, each through one transfer buffer in a connection
// bracket of its own: the procedures that its copy members and its moves call. They never
// touch an object's LastError; they answer what happened.
#pragma once

#include "PathText.h"

#include <string>

struct CopyOutcome {
    bool answer = false;
    std::wstring message;         // the text for LastError ("" after a success)
    long long bytesSent = -1;     // to the device: the bytes the device took; -1 after a failure
    bool deviceFileLeft = false;  // a half-written device file that could not be deleted in the copy's bracket
    std::wstring desktopNote;     // where a desktop replace that could not be undone left each content ("" when none)
};

// A device file to a desktop file (device path first).
CopyOutcome BufferedCopyFromDevice(const PathText& devicePath, const PathText& desktopPath);
// A desktop file to a new device file, in one write (desktop path first).
CopyOutcome BufferedCopyToDevice(const PathText& desktopPath, const PathText& devicePath);

// The half-written device file that a copy left, once the outermost bracket around the
// copy has closed (a dropped link works again only in a new session): deleted in a bracket
// of its own; when it stays, `message` says so. A file left under its final name would
// make a retry "already exist".
void RemoveLeftDeviceFile(const PathText& devicePath, std::wstring& message);
