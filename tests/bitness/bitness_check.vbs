' Run by the 32-bit and by the 64-bit cscript of one 64-bit prefix, each reaching the DLL of
' its own bitness through the one ProgID.
'   cscript //nologo bitness_check.vbs x86|x64
' Proves the process is of the bitness asked for (else both runs could be the same cscript),
' does a round trip through the device, and prints each failure text as a "message:" line
' with the desktop folder written as <desktop>: run_both.sh compares those lines between
' the two runs, since both DLLs must answer word for word alike.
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

Dim bitness : bitness = ""
If WScript.Arguments.Count > 0 Then bitness = WScript.Arguments(0)
Dim env, fso
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
Set fso = CreateObject("Scripting.FileSystemObject")

' A 32-bit process on 64-bit Windows sees x86 here, a 64-bit one AMD64.
Dim expectedArch
If bitness = "x64" Then expectedArch = "AMD64" Else expectedArch = "x86"
Check "PROCESSOR_ARCHITECTURE for " & bitness, expectedArch, env("PROCESSOR_ARCHITECTURE")

Dim v
Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "CreateObject by ProgID", True, IsObject(v)
If Not IsObject(v) Then
    WScript.Echo "FAILED " & failures
    WScript.Quit failures
End If

Dim version
version = v.GetDLLVersion()
Check "GetDLLVersion", "1.0.40", version

' Round trip of a small file, the paths in script variables (passed by reference).
Dim desktop, sent, back, devicePath, stream, text, answer
desktop = env("VANTREL_DESKTOP")
sent = fso.BuildPath(desktop, "sent.txt")
back = fso.BuildPath(desktop, "back.txt")
devicePath = "\round trip " & bitness & ".txt"
text = "line one" & vbCrLf & "line two from " & bitness & vbCrLf
Set stream = fso.CreateTextFile(sent, True)
stream.Write text
stream.Close

answer = v.CopyFileToPocketPC(sent, devicePath)
Check "CopyFileToPocketPC", True, answer
answer = v.SearchForPocketPCFile(devicePath)
Check "SearchForPocketPCFile after the copy", True, answer
answer = v.CopyFileFromPocketPC(devicePath, back)
Check "CopyFileFromPocketPC", True, answer
Check "LastError after a successful copy", "", v.LastError
Dim got : got = ""
Set stream = fso.OpenTextFile(back, 1)
got = stream.ReadAll
stream.Close
Check "content after the round trip", text, got
answer = v.MoveFromPPC(fso.BuildPath(desktop, "moved.txt"), devicePath)
Check "MoveFromPPC", True, answer
answer = v.SearchForPocketPCFile(devicePath)
Check "SearchForPocketPCFile after the move", False, answer

' Failure texts, compared between the two bitnesses by run_both.sh.
Dim missingDesktop, missingDevice
missingDesktop = fso.BuildPath(desktop, "missing.txt")
missingDevice = "\My Documents\missing.txt"
Sub Message(what, answer)
    Check what & " answers False", False, answer
    WScript.Echo "message: " & what & ": " & Replace(v.LastError, desktop, "<desktop>")
    Check what & ": Get_LastError matches LastError", v.LastError, v.Get_LastError()
End Sub
answer = v.SearchForPocketPCFile(missingDevice)
Message "SearchForPocketPCFile", answer
answer = v.CopyFileFromPocketPC(missingDevice, back)
Message "CopyFileFromPocketPC", answer
answer = v.CopyFileToPocketPC(missingDesktop, missingDevice)
Message "CopyFileToPocketPC", answer
answer = v.DestroyPocketPCFile(missingDevice)
Message "DestroyPocketPCFile", answer
answer = v.MoveFromPPC(missingDesktop, missingDevice)
Message "MoveFromPPC", answer
answer = v.MoveToPPC(missingDesktop, missingDevice)
Message "MoveToPPC", answer

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
