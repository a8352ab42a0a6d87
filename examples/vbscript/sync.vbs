' Keeps a desktop folder in step with a handheld folder, with Pelbrook_Vantrel.Device:
'   1. lists the device folder (names, sizes, dates; folders marked);
'   2. copies to the desktop folder each device file that is new there: missing on the
'      desktop, or of another size, or changed on the device since the desktop copy,
'      with a progress line while it comes across;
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
' and once at its end. Hosts that cannot connect events (WScript.ConnectObject fails)
' still get one line per file.
Dim current, events
current = ""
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
' Files answers the names (not paths) of what matches: "folder\*" is what is inside.
Dim names, name, listed
names = device.Files(DevicePath("*"))
If Err.Number <> 0 Then
    Failed "listing " & deviceFolder
    names = Array()
End If
listed = UBound(names) + 1
WScript.Echo deviceFolder & " holds " & listed & " entries:"
For Each name In names
    If device.IsFolder(DevicePath(name)) Then
        WScript.Echo "  [folder] " & name
    ElseIf Err.Number = 0 Then
        WScript.Echo "  " & name & "  " & device.FileSize(DevicePath(name)) & " bytes  " & _
                     device.FileModified(DevicePath(name))
    End If
    If Err.Number <> 0 Then Failed "looking at " & DevicePath(name)
Next

' --- 2. What is new on the device comes to the desktop ------------------------------------
' New: not on the desktop, of another size, or written on the device after the desktop
' copy (FileModified is in local time, as DateLastModified is). A device file that cannot
' be compared is copied: the copy then says what is wrong.
Function IsNew(name)
    On Error Resume Next
    Dim onDesktop : onDesktop = fso.BuildPath(desktopFolder, name)
    IsNew = True
    If Not fso.FileExists(onDesktop) Then Exit Function
    Dim there : Set there = fso.GetFile(onDesktop)
    If there.Size <> device.FileSize(DevicePath(name)) Then Exit Function
    If device.FileModified(DevicePath(name)) > there.DateLastModified Then Exit Function
    If Err.Number = 0 Then IsNew = False
End Function

Dim copied : copied = 0
Dim isFile
For Each name In names
    isFile = Not device.IsFolder(DevicePath(name))
    If Err.Number <> 0 Then
        Err.Clear
        isFile = False
    End If
    If isFile Then
        If IsNew(name) Then
            current = name
            WScript.Echo "  copying " & DevicePath(name)
            ' overwrite: an older desktop copy is replaced, once all of the new one has arrived.
            device.CopyFromDevice DevicePath(name), fso.BuildPath(desktopFolder, name), True
            If Err.Number <> 0 Then
                Failed "copying " & DevicePath(name)
            Else
                copied = copied + 1
                If Not events Then WScript.Echo "    " & name & ": done"
            End If
        End If
    End If
Next
WScript.Echo copied & " new files copied to " & desktopFolder & "."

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
