' Pelbrook_Vantrel.Device from VBScript: its events through WScript.ConnectObject and
' through WScript.CreateObject with a prefix, a cancel set in the handler, the Files
' array, the codes of its failures in Err.Number and their side in LastErrorSource, and the
' trap of a failing condition under On Error Resume Next.
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Sub Check(what, ok)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": error " & Hex(Err.Number) & " " & Err.Description
        failures = failures + 1
        Err.Clear
    ElseIf Not ok Then
        WScript.Echo "FAIL " & what
        failures = failures + 1
    End If
End Sub
Sub CheckError(what, number)
    If Err.Number <> number Then
        WScript.Echo "FAIL " & what & ": expected error " & Hex(number) & ", got " & Hex(Err.Number) & " " & Err.Description
        failures = failures + 1
    End If
    Err.Clear
End Sub

Dim events, lastDone, lastTotal, cancelNow
events = 0 : cancelNow = False
Sub dev_Progress(bytesDone, bytesTotal, cancel)
    events = events + 1
    lastDone = bytesDone
    lastTotal = bytesTotal
    If cancelNow Then cancel = True
End Sub

Dim fso, env, desktop, deviceRoot, d, s, i, names, n
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
desktop = env("VANTREL_DESKTOP")
deviceRoot = env("VANTREL_DEVICE_ROOT")
s = String(5000, "x")
fso.CreateTextFile(desktop & "\src.txt", True).Write s

' 1. WScript.ConnectObject on an object made by CreateObject.
' A host that does not implement event binding (Wine's, which answers E_NOTIMPL) is
' reported and passed over; the copies are checked all the same.
Dim hostEvents
Set d = CreateObject("Pelbrook_Vantrel.Device")
Check "created", IsObject(d)
WScript.ConnectObject d, "dev_"
hostEvents = (Err.Number = 0)
If Not hostEvents Then
    WScript.Echo "SKIP events: WScript.ConnectObject answers " & Hex(Err.Number) & " in this host"
    Err.Clear
End If
d.CopyToDevice desktop & "\src.txt", "\one.txt"
Check "copy", fso.FileExists(deviceRoot & "\one.txt")
If hostEvents Then
    Check "copy with events", events >= 1
    Check "last event is the whole file", lastDone = 5000 And lastTotal = 5000
    Check "TypeName of the figures", TypeName(lastDone) = "Double"
    cancelNow = True
    d.CopyToDevice desktop & "\src.txt", "\two.txt"
    CheckError "cancelled copy", &H80004004
    Check "no partial file", Not fso.FileExists(deviceRoot & "\two.txt")
    Check "LastErrorCode after the cancel", d.LastErrorCode = &H80004004
    cancelNow = False
    WScript.DisconnectObject d
End If

' 2. The Files array, read as VBScript reads arrays.
names = d.Files("\*.txt")
Check "Files", IsArray(names)
Check "Files count", UBound(names) = 0
Check "Files name", names(0) = "one.txt"
n = 0
For Each i In d.Files("\nothing*")
    n = n + 1
Next
Check "empty Files", n = 0 And UBound(d.Files("\nothing*")) = -1

' 3. Failures raise with the side in the code; success clears LastError.
Dim size : size = d.FileSize("\missing.txt")
CheckError "missing file", &H80040002
Check "LastErrorCode", d.LastErrorCode = &H80040002
Check "LastErrorSource", d.LastErrorSource = "device"
Check "LastError", Len(d.LastError) > 0
Check "FileSize", d.FileSize("\one.txt") = 5000
Check "cleared", d.LastError = "" And d.LastErrorCode = 0 And d.LastErrorSource = ""
d.CopyToDevice desktop & "\none.txt", "\none.txt"
CheckError "missing desktop source", &H80070002
Check "LastErrorSource of the desktop", d.LastErrorSource = "desktop"
d.FileSize "\*.txt"
CheckError "a wildcard", &H80070057
Check "LastErrorSource of an argument", d.LastErrorSource = "argument"
' A condition that fails runs its Then branch under On Error Resume Next; a value read
' first and Err checked before it is used does not (docs/clients.md).
Dim trapped, trapError : trapped = False
If d.IsFolder("\missing") Then trapped = True
trapError = Err.Number : Err.Clear
Check "the trap: Then ran", trapped And trapError = &H80040002
Dim isDir : isDir = d.IsFolder("\missing")
trapped = (Err.Number <> 0)
Err.Clear
Check "the pattern: the failure is seen", trapped
Check "Connected", d.Connected()
' Variables (passed by reference) for paths by value and for overwrite.
Dim source, target, again
source = desktop & "\src.txt" : target = "\one.txt" : again = False
d.CopyToDevice source, target, again
CheckError "variables: existing target, overwrite False", &H80040050
again = True
d.CopyToDevice source, target, again
Check "variables: overwrite True", d.LastErrorCode = 0
Check "variables: size", d.FileSize(target) = 5000
Check "IsFolder", d.IsFolder("\")
Set d = Nothing

' 4. WScript.CreateObject with a prefix binds the same handler.
events = 0 : hostEvents = True
Set d = WScript.CreateObject("Pelbrook_Vantrel.Device", "dev_")
If Err.Number <> 0 Then
    WScript.Echo "SKIP events: WScript.CreateObject with a prefix answers " & Hex(Err.Number) & " in this host"
    Err.Clear
    Set d = CreateObject("Pelbrook_Vantrel.Device")
    hostEvents = False
End If
d.CopyFromDevice "\one.txt", desktop & "\back.txt"
If hostEvents Then Check "events through CreateObject's prefix", events >= 1
Check "copied back", fso.GetFile(desktop & "\back.txt").Size = 5000
Set d = Nothing

If failures = 0 Then
    WScript.Echo "PASS"
Else
    WScript.Echo failures & " failure(s)"
End If
WScript.Quit failures
