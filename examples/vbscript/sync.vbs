' Keeps a desktop folder in step with a handheld folder, with Pelbrook_Vantrel.Device:
'   1. lists the device folder with Entries (names, sizes, dates; folders marked), in one
'      device round trip;
'   2. syncs it to the desktop folder with SyncFromDevice: each device file missing there,
'      or of another size or last-write time, is copied with its time; a progress line
'      while the run goes on, and each failed file listed;
'   3. moves the files of a desktop outbox folder into a device inbox folder, made when
'      it is missing (each file leaves the desktop only once the device holds all of it).
'
'   cscript //nologo sync.vbs device-folder desktop-folder [outbox-folder [device-inbox]]
'
' Example: cscript //nologo sync.vbs "\My Documents\Orders" C:\Orders
' The outbox defaults to the folder Outbox inside the desktop folder (without one, step 3
' is skipped), the device inbox to the folder Inbox inside the device folder. Exit code: 0 all done; 1 wrong arguments or no component;
' 2 no device answered; 3 some file failed (the others were done). The last line sums up.
Option Explicit

' Failures of the device class are raised: they are caught and reported here, file by
' file, so that one refused file does not stop the others.
On Error Resume Next

Dim fso
Set fso = CreateObject("Scripting.FileSystemObject")
If WScript.Arguments.Count < 2 Then
    WScript.Echo "usage: cscript //nologo sync.vbs device-folder desktop-folder [outbox-folder [device-inbox]]"
    WScript.Quit 1
End If
Dim deviceFolder, desktopFolder, outbox, inbox
deviceFolder = WScript.Arguments(0)
If Right(deviceFolder, 1) = "\" And Len(deviceFolder) > 1 Then deviceFolder = Left(deviceFolder, Len(deviceFolder) - 1)
desktopFolder = WScript.Arguments(1)
If WScript.Arguments.Count > 2 Then outbox = WScript.Arguments(2) Else outbox = fso.BuildPath(desktopFolder, "Outbox")
If WScript.Arguments.Count > 3 Then inbox = WScript.Arguments(3) Else inbox = DevicePath("Inbox")
If Not fso.FolderExists(desktopFolder) Then
    WScript.Echo "No such desktop folder: " & desktopFolder
    WScript.Quit 1
End If

' A device path inside the device folder ("\" alone is the root).
Function DevicePath(name)
    If deviceFolder = "\" Then DevicePath = "\" & name Else DevicePath = deviceFolder & "\" & name
End Function

' One object for the whole run: it keeps the device link up between its calls.
Dim device
Set device = CreateObject("Pelbrook_Vantrel.Device")
If Err.Number <> 0 Then
    WScript.Echo "Cannot create Pelbrook_Vantrel.Device (is the DLL registered?): " & _
                 Err.Description & " (0x" & Hex(Err.Number) & ")"
    WScript.Quit 1
End If

' The progress line: the component raises Progress at most every 100 ms during a copy,
' and once at its end; during a sync its figures are those of the whole run, and
' FileDone follows each file. Hosts that cannot connect events (WScript.ConnectObject
' fails) still get the counts and the failures.
Dim current, events
current = "all"
Sub Sync_Progress(bytesDone, bytesTotal, cancel)
    Dim percent : percent = 100
    If bytesTotal > 0 Then percent = Int(100 * bytesDone / bytesTotal)
    WScript.Echo "    " & current & ": " & percent & "% (" & bytesDone & " of " & bytesTotal & " bytes)"
End Sub
WScript.ConnectObject device, "Sync_"
events = (Err.Number = 0)
Err.Clear

If Not device.Connected() Then
    ' LastError names the start's code too; LastErrorCode holds it as a number.
    WScript.Echo "No device answered: " & device.LastError
    WScript.Echo "Sync not done: no device."
    WScript.Quit 2
End If

Dim failures : failures = 0
Sub Failed(what)
    WScript.Echo "  FAILED " & what & ": " & Err.Description & " (0x" & Hex(Err.Number) & ")"
    Err.Clear
    failures = failures + 1
End Sub

' --- 1. The device folder ---------------------------------------------------------------
' Entries answers each entry with its details, in one device round trip for the folder
' ("folder\" is what is inside it).
Dim entries, entry, listed
Set entries = device.Entries(deviceFolder & "\")
If deviceFolder = "\" Then Set entries = device.Entries("\")
If Err.Number <> 0 Then
    ' No such device folder: nothing can be synced from it.
    Failed "listing " & deviceFolder
    WScript.Echo "Sync not done: the device folder cannot be listed."
    WScript.Quit 3
End If
listed = entries.Count
WScript.Echo deviceFolder & " holds " & listed & " entries:"
For Each entry In entries
    If entry.IsFolder Then
        WScript.Echo "  [folder] " & entry.Name
    Else
        WScript.Echo "  " & entry.Name & "  " & entry.Size & " bytes  " & entry.Modified
    End If
Next

' --- 2. What differs on the device comes to the desktop ------------------------------------
' SyncFromDevice copies each device file that is missing on the desktop, or of another
' size or last-write time (copies keep the device's time, so an unchanged file is told
' truthfully, even when the handheld's clock is behind). It deletes nothing; a file that
' fails is listed in Failures and the others are copied all the same.
Sub Sync_FileDone(sourcePath, targetPath, copied, errorCode)
    If copied Then WScript.Echo "    copied " & sourcePath
End Sub
Dim result, failure, copied
Set result = device.SyncFromDevice(deviceFolder, desktopFolder)
If Err.Number <> 0 Then
    ' Only what stops the whole run is raised (the link failed, say); a rerun finishes it.
    Failed "syncing " & deviceFolder
    copied = 0
Else
    copied = result.Copied
    For Each failure In result.Failures
        WScript.Echo "  FAILED " & failure.Path & ": " & failure.Message & " (0x" & Hex(failure.Code) & ")"
        failures = failures + 1
    Next
    WScript.Echo copied & " copied, " & result.Skipped & " unchanged, " & result.Failed & " failed, to " & desktopFolder & "."
End If

' --- 3. The outbox goes to the device inbox ---------------------------------------------------
Dim moved : moved = 0
Dim item
If fso.FolderExists(outbox) Then
    ' An existing folder is no failure; a missing parent is (no parents are made).
    device.CreateFolder inbox
    If Err.Number <> 0 Then Failed "creating " & inbox
    For Each item In fso.GetFolder(outbox).Files
        current = item.Name
        WScript.Echo "  moving " & item.Path & " to " & inbox & "\" & item.Name
        ' overwrite True: the outbox's file replaces a device file of that name.
        device.MoveToDevice item.Path, inbox & "\" & item.Name, True
        If Err.Number <> 0 Then
            Failed "moving " & item.Path
        Else
            moved = moved + 1
            If Not events Then WScript.Echo "    " & item.Name & ": done"
        End If
    Next
    WScript.Echo moved & " files moved from " & outbox & " to " & inbox & "."
Else
    WScript.Echo "No outbox folder " & outbox & ": nothing to move."
End If

device.Disconnect
Set device = Nothing
If failures > 0 Then
    WScript.Echo "Sync finished with " & failures & " failures: " & listed & " listed, " & copied & " copied, " & moved & " moved."
    WScript.Quit 3
End If
WScript.Echo "Sync done: " & listed & " listed, " & copied & " copied, " & moved & " moved."
WScript.Quit 0
