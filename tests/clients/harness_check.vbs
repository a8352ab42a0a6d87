' Checks the client-test harness itself; needs no DLL, only the FileSystemObject.
'   cscript //nologo harness_check.vbs MODE
' MODE pass: a healthy script that must pass. Every other mode is a script gone wrong
' in one way, which the harness must reject (those tests are registered WILL_FAIL).
Option Explicit
On Error Resume Next

Dim failures : failures = 0

' The idiom of every client script: call into a variable first, then Check it. A call
' that raises inside Check's argument list would skip the whole statement unseen.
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

Dim mode : mode = "pass"
If WScript.Arguments.Count > 0 Then mode = WScript.Arguments(0)

Dim fso, env, deviceRoot, desktop, f, text
Set fso = CreateObject("Scripting.FileSystemObject")
Check "CreateObject FileSystemObject", True, IsObject(fso)
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
deviceRoot = env("VANTREL_DEVICE_ROOT")
desktop = env("VANTREL_DESKTOP")

' Both folders are there and fresh for every test.
Check "device folder exists", True, fso.FolderExists(deviceRoot)
Check "desktop folder exists", True, fso.FolderExists(desktop)
Check "device folder is empty", CLng(0), CLng(fso.GetFolder(deviceRoot).Files.Count)
Check "desktop folder is empty", CLng(0), CLng(fso.GetFolder(desktop).Files.Count)
Check "folders differ", False, (LCase(deviceRoot) = LCase(desktop))

' The script can lay out files in both.
Set f = fso.CreateTextFile(fso.BuildPath(desktop, "note.txt"), True)
f.Write "hello"
f.Close
Set f = fso.OpenTextFile(fso.BuildPath(desktop, "note.txt"), 1)
text = f.ReadAll
f.Close
Check "desktop file round trip", "hello", text
fso.CreateFolder fso.BuildPath(deviceRoot, "My Documents")
Check "device subfolder", True, fso.FolderExists(fso.BuildPath(deviceRoot, "My Documents"))

Select Case mode
Case "pass"
Case "check_fails"
    Check "deliberate mismatch", "left", "right"
Case "quit_nonzero"
    ' PASS last, but the exit code says otherwise.
    WScript.Echo "PASS"
    WScript.Quit 3
Case "uncaught_error"
    ' Wine's cscript prints nothing for this and exits 0.
    On Error GoTo 0
    Err.Raise 5, "harness_check", "deliberate"
Case "pass_not_last"
    WScript.Echo "PASS"
    WScript.Echo "trailing line"
    WScript.Quit 0
Case "no_output"
    WScript.Quit 0
Case "hang"
    ' Not WScript.Sleep: Wine lacks it (error 445), so it would not wait.
    Do
    Loop
Case Else
    Check "known mode", "pass", mode
End Select

If failures = 0 Then
    WScript.Echo "PASS"
Else
    WScript.Echo "FAILED " & failures
End If
WScript.Quit failures
