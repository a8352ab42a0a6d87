' File transfer through a real client: both copies with variables and literals, a missing
' file on each side and a device file that is already there.
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Sub Check(what, expected, actual)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": expected " & expected & ", got error " & _
                     Err.Number & " " & Err.Description
        failures = failures + 1
        Err.Clear
    ElseIf TypeName(expected) <> TypeName(actual) Then
        WScript.Echo "FAIL " & what & ": expected " & TypeName(expected) & " " & expected & _
                     ", got " & TypeName(actual) & " " & actual
        failures = failures + 1
    ElseIf expected <> actual Then
        WScript.Echo "FAIL " & what & ": expected " & expected & ", got " & actual
        failures = failures + 1
    End If
End Sub

Dim fso, env, deviceRoot, desktop
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
deviceRoot = env("VANTREL_DEVICE_ROOT")
desktop = env("VANTREL_DESKTOP")

Sub WriteText(path, text)
    Dim f
    Set f = fso.CreateTextFile(path, True)
    f.Write text
    f.Close
End Sub

Function ReadText(path)
    Dim f
    ReadText = "(missing)"
    If fso.FileExists(path) Then
        If fso.GetFile(path).Size = 0 Then
            ReadText = ""
        Else
            Set f = fso.OpenTextFile(path, 1)
            ReadText = f.ReadAll
            f.Close
        End If
    End If
End Function

Dim v, answer, text, other
Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "CreateObject", True, IsObject(v)
text = "Hello, device" & vbCrLf & "second line" & vbCrLf

' To the device: the desktop path in a variable, the device path as a literal.
Dim deskFile : deskFile = fso.BuildPath(desktop, "hello.txt")
WriteText deskFile, text
v.LastError = "poison"
answer = v.CopyFileToPocketPC(deskFile, "\hello.txt")
Check "to device answers", True, answer
Check "to device LastError", "", v.LastError
Check "device file holds the text", text, ReadText(fso.BuildPath(deviceRoot, "hello.txt"))
Check "desktop variable unchanged", fso.BuildPath(desktop, "hello.txt"), deskFile
Check "desktop file still there", text, ReadText(deskFile)

' Back from the device: both paths in variables.
Dim devFile : devFile = "\hello.txt"
Dim backFile : backFile = fso.BuildPath(desktop, "back.txt")
v.LastError = "poison"
answer = v.CopyFileFromPocketPC(devFile, backFile)
Check "from device answers", True, answer
Check "from device LastError", "", v.LastError
Check "desktop copy holds the text", text, ReadText(backFile)
Check "device variable unchanged", "\hello.txt", devFile
Check "device file still there", text, ReadText(fso.BuildPath(deviceRoot, "hello.txt"))

' From the device with literals, over a longer desktop file.
WriteText fso.BuildPath(deviceRoot, "short.txt"), "short"
WriteText fso.BuildPath(desktop, "long.txt"), "a much longer text than the device file has"
answer = v.CopyFileFromPocketPC("\short.txt", fso.BuildPath(desktop, "long.txt"))
Check "literal copy from device answers", True, answer
Check "longer desktop file replaced whole", "short", ReadText(fso.BuildPath(desktop, "long.txt"))

' An empty file each way.
WriteText fso.BuildPath(desktop, "empty.txt"), ""
answer = v.CopyFileToPocketPC(fso.BuildPath(desktop, "empty.txt"), "\empty.txt")
Check "empty file to device", True, answer
Check "empty device file", "", ReadText(fso.BuildPath(deviceRoot, "empty.txt"))
answer = v.CopyFileFromPocketPC("\empty.txt", fso.BuildPath(desktop, "empty back.txt"))
Check "empty file from device", True, answer
Check "empty desktop file", "", ReadText(fso.BuildPath(desktop, "empty back.txt"))

' A device file that is already there is never replaced.
WriteText deskFile, "new text"
answer = v.CopyFileToPocketPC(deskFile, devFile)
Check "existing device file answers", False, answer
Check "existing device file LastError", "\hello.txt already exists. Operation Cancelled.", v.LastError
Check "existing device file untouched", text, ReadText(fso.BuildPath(deviceRoot, "hello.txt"))

' A missing desktop file: the message names it; no device file is left behind.
Dim missingDesk : missingDesk = fso.BuildPath(desktop, "missing.txt")
answer = v.CopyFileToPocketPC(missingDesk, "\missing.txt")
Check "missing desktop file answers", False, answer
other = v.LastError
Dim prefix : prefix = "Error cccurred while reading " & missingDesk & vbCrLf & "Error Description: "
Check "missing desktop file message", prefix, Left(other, Len(prefix))
Check "missing desktop file description given", True, Len(other) > Len(prefix)
Check "no device file left", False, fso.FileExists(fso.BuildPath(deviceRoot, "missing.txt"))

' A missing device file: no desktop file is created.
Dim noDev : noDev = "\nothing.txt"
answer = v.CopyFileFromPocketPC(noDev, fso.BuildPath(desktop, "nothing.txt"))
Check "missing device file answers", False, answer
Check "missing device file LastError", "File \nothing.txt Not Found. Operation Aborted.", v.LastError
Check "no desktop file created", False, fso.FileExists(fso.BuildPath(desktop, "nothing.txt"))

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
