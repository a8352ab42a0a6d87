' Pelbrook_Vantrel.Device from VBScript: the device's facts as properties and methods,
' StartProgram with its optional argument left out and given, and the codes of their
' failures. The stand-in is steered through its control file, read at each new start.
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
Sub CheckError(what, number, part)
    If Err.Number <> number Or InStr(Err.Description, part) = 0 Then
        WScript.Echo "FAIL " & what & ": expected error " & Hex(number) & ", got " & Hex(Err.Number) & " " & Err.Description
        failures = failures + 1
    End If
    Err.Clear
End Sub

Dim fso, env, deviceRoot, control, d, pid, other
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
deviceRoot = env("VANTREL_DEVICE_ROOT")
control = env("VANTREL_DEVICE_CONTROL")
fso.CreateTextFile(deviceRoot & "\app.exe", True).Write "MZ"

' Lines for the stand-in; the object's next start reads them.
Sub Steer(lines)
    fso.CreateTextFile(control, True).Write lines
    d.Disconnect
End Sub

Set d = CreateObject("Pelbrook_Vantrel.Device")
Check "DeviceName", d.DeviceName = "StandIn"
Check "DeviceName is text", TypeName(d.DeviceName) = "String"
Check "OSVersion", d.OSVersion = "5.1.1702"
Check "SpecialFolder", d.SpecialFolder(5) = "\My Documents"

Steer "store free=6442450944 total=8589934592" & vbCrLf & "devicename Route 7 van" & vbCrLf
Check "FreeSpace", d.FreeSpace("\") = 6442450944
Check "FreeSpace is a Double", TypeName(d.FreeSpace("\")) = "Double"
Check "TotalSpace", d.TotalSpace("\") = 8589934592
Check "a name with spaces", d.DeviceName = "Route 7 van"

' The optional arguments left out (a statement), then given; the id is a Long.
d.StartProgram "\app.exe"
Check "StartProgram as a statement", d.LastErrorCode = 0
pid = d.StartProgram("\app.exe", "/sync now")
Check "StartProgram answers a Long", TypeName(pid) = "Long"
other = d.StartProgram("\app.exe")
Check "fresh ids", pid <> 0 And other <> pid

pid = d.StartProgram("\missing.exe")
CheckError "a missing program", &H80040002, "\missing.exe"
pid = d.FreeSpace("\app.exe")
CheckError "space of a file", &H8004010B, "\app.exe"
pid = d.SpecialFolder(999)
CheckError "an unknown folder", &H80040057, "special folder 999"

Steer "restricted on" & vbCrLf
pid = d.StartProgram("\app.exe")
CheckError "restricted mode", &H80040005, "restricted mode"
Check "LastErrorCode after the refusal", d.LastErrorCode = &H80040005
Check "a restricted device tells its name", d.DeviceName = "StandIn"
Steer ""
Set d = Nothing

If failures = 0 Then
    WScript.Echo "PASS"
Else
    WScript.Echo failures & " failure(s)"
End If
WScript.Quit failures
