' Paths written in place (string literals, passed by value) to every member that takes
' its paths by reference, many times over; CTest runs this with the BSTR cache off and
' Wine's heap checking on, so a string that the component let free twice fails the test
' even where every answer is right. Expressions and numbers in place come along.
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

Dim shell, fso, deviceRoot, desktop, v, answer, round, text
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
deviceRoot = shell.Environment("PROCESS")("VANTREL_DEVICE_ROOT")
desktop = shell.Environment("PROCESS")("VANTREL_DESKTOP")
fso.CreateTextFile(deviceRoot & "\a.txt", True).Write "device"
fso.CreateTextFile(desktop & "\a.txt", True).Write "desktop"

Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "object created", CLng(0), Err.Number

For round = 1 To 150
    answer = v.SearchForPocketPCFile("\a.txt")
    Check "search a literal", True, answer
    answer = v.SearchForPocketPCFile("\none" & round & ".txt")
    Check "search an expression", False, answer
    Check "search message", "\none" & round & ".txt Not Found.", v.LastError
    answer = v.SearchForPocketPCFile(round)
    Check "search a number", False, answer
    Check "search a number's text", round & " Not Found.", v.LastError

    answer = v.CopyFileFromPocketPC("\none.txt", desktop & "\out.txt")
    Check "copy from the device", False, answer
    Check "copy from message", "File \none.txt Not Found. Operation Aborted.", v.LastError

    answer = v.CopyFileToPocketPC(desktop & "\a.txt", "\a.txt")
    Check "copy to the device", False, answer
    Check "copy to message", "\a.txt already exists. Operation Cancelled.", v.LastError

    answer = v.MoveFromPPC(desktop & "\out.txt", "\none.txt")
    Check "move from the device", False, answer
    Check "move from message", "\none.txt Was Not Found. Move Aborted.", v.LastError

    answer = v.MoveToPPC(desktop & "\none.txt", "\b.txt")
    Check "move to the device", False, answer
    Check "move to message", "Error in Copying \b.txt. " & vbCrLf & "Move Aborted.", v.LastError

    answer = v.DestroyPocketPCFile("\none.txt")
    Check "destroy", False, answer

    v.LastError = "text " & round
    Check "LastError written", "text " & round, v.Get_LastError()
Next

' A round trip that succeeds, with literals throughout.
answer = v.CopyFileFromPocketPC("\a.txt", desktop & "\copy.txt")
Check "copy from the device succeeds", True, answer
answer = v.MoveToPPC(desktop & "\copy.txt", "\copy.txt")
Check "move to the device succeeds", True, answer
Check "moved file", True, fso.FileExists(deviceRoot & "\copy.txt")
answer = v.MoveFromPPC(desktop & "\back.txt", "\copy.txt")
Check "move from the device succeeds", True, answer
Check "moved back", True, fso.FileExists(desktop & "\back.txt")
Check "source gone", False, fso.FileExists(deviceRoot & "\copy.txt")
Set v = Nothing

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
