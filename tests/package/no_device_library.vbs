' A desktop without the device connection software: the registered component is created,
' answers its version and LastError, and each device method answers False with the
' message that names rapi.dll, the two folders looked in and the system's error code.
'   cscript //nologo no_device_library.vbs DLL-FOLDER
' The last line is "no_device_library: passed" when every check held.
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Sub Check(what, expected, actual)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": error " & Err.Number & " " & Err.Description
        failures = failures + 1
        Err.Clear
    ElseIf LCase(expected) <> LCase(actual) Then
        WScript.Echo "FAIL " & what & ": expected [" & expected & "], got [" & actual & "]"
        failures = failures + 1
    End If
End Sub

Dim fso : Set fso = CreateObject("Scripting.FileSystemObject")
Dim folder : folder = WScript.Arguments(0)
' The system folder of this process's bitness: SysWOW64 for a 32-bit one on 64-bit Windows.
Dim env : Set env = CreateObject("WScript.Shell").Environment("PROCESS")
Dim systemFolder : systemFolder = fso.GetSpecialFolder(1)
If env("PROCESSOR_ARCHITEW6432") <> "" Then systemFolder = fso.BuildPath(fso.GetSpecialFolder(0), "SysWOW64")
Dim expected
expected = LCase("The device library rapi.dll could not be loaded from " & folder & " or " & _
                 systemFolder & " (error 126).")

Dim v : Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "CreateObject", 0, Err.Number
Dim answer
answer = v.GetDLLVersion()
Check "GetDLLVersion", "1.0.40", answer
v.LastError = "before"
answer = v.LastError
Check "LastError", "before", answer

answer = v.SearchForPocketPCFile("\a.txt")
Check "SearchForPocketPCFile", False, answer
answer = v.LastError
Check "SearchForPocketPCFile message", expected, answer
answer = v.DestroyPocketPCFile("\a.txt")
Check "DestroyPocketPCFile", False, answer
answer = v.Get_LastError()
Check "DestroyPocketPCFile message", expected, answer
answer = v.CopyFileFromPocketPC("\a.txt", "C:\a.txt")
Check "CopyFileFromPocketPC", False, answer
answer = v.LastError
Check "CopyFileFromPocketPC message", expected, answer
answer = v.CopyFileToPocketPC("C:\a.txt", "\a.txt")
Check "CopyFileToPocketPC", False, answer
answer = v.LastError
Check "CopyFileToPocketPC message", expected, answer
answer = v.MoveFromPPC("C:\a.txt", "\a.txt")
Check "MoveFromPPC", False, answer
answer = v.LastError
Check "MoveFromPPC message", expected, answer
answer = v.MoveToPPC("C:\a.txt", "\a.txt")
Check "MoveToPPC", False, answer
answer = v.LastError
Check "MoveToPPC message", expected, answer

If failures = 0 Then WScript.Echo "no_device_library: passed" Else WScript.Echo "no_device_library: " & failures & " failed"
WScript.Quit failures
