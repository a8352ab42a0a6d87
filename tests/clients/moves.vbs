' MoveFromPPC and MoveToPPC as a customer's script calls them: paths in variables (handed
' over by reference), the exact messages, the files seen through the FileSystemObject,
' and the same moves against a device library that does not count its sessions.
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

Dim shell, fso, deviceRoot, desktop, control, status
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
deviceRoot = shell.Environment("PROCESS")("VANTREL_DEVICE_ROOT")
desktop = shell.Environment("PROCESS")("VANTREL_DESKTOP")
control = shell.Environment("PROCESS")("VANTREL_DEVICE_CONTROL")
status = shell.Environment("PROCESS")("VANTREL_DEVICE_STATUS")

Sub PutFile(path, text)
    Dim stream
    Set stream = fso.CreateTextFile(path, True)
    stream.Write text
    stream.Close
End Sub

Function FileText(path)
    Dim stream
    FileText = "(no file)"
    If fso.FileExists(path) Then
        Set stream = fso.OpenTextFile(path, 1)
        FileText = ""
        If Not stream.AtEndOfStream Then FileText = stream.ReadAll
        stream.Close
    End If
End Function

' The stand-in's control file describes its whole state; none at all means new.
Sub SetControl(text)
    If fso.FileExists(control) Then fso.DeleteFile control
    If text <> "" Then PutFile control, text & vbCrLf
End Sub

Sub CheckNothingOpen(what)
    Check what & ": device status", "handles=0 brackets=0" & vbCrLf, FileText(status)
End Sub

Dim v, answer, desk, ppc, before
Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "object created", True, IsObject(v)

Sub MovesBothWays(mode)
    ' To the device and back again, through variables; LastError held old text.
    PutFile desktop & "\song.txt", "the song " & mode
    desk = desktop & "\song.txt"
    ppc = "\song.txt"
    v.LastError = "old text"
    answer = v.MoveToPPC(desk, ppc)
    Check mode & ": MoveToPPC answers", True, answer
    Check mode & ": MoveToPPC LastError", "", v.LastError
    Check mode & ": desktop file moved away", False, fso.FileExists(desktop & "\song.txt")
    Check mode & ": device file holds it", "the song " & mode, FileText(deviceRoot & "\song.txt")
    Check mode & ": fileDeskTop unchanged", desktop & "\song.txt", desk
    Check mode & ": filePPC unchanged", "\song.txt", ppc
    CheckNothingOpen mode & ": MoveToPPC"

    v.LastError = "old text"
    answer = v.MoveFromPPC(desk, ppc)
    Check mode & ": MoveFromPPC answers", True, answer
    Check mode & ": MoveFromPPC LastError", "", v.LastError
    Check mode & ": device file moved away", False, fso.FileExists(deviceRoot & "\song.txt")
    Check mode & ": desktop file holds it", "the song " & mode, FileText(desktop & "\song.txt")
    Check mode & ": fileDeskTop unchanged after MoveFromPPC", desktop & "\song.txt", desk
    Check mode & ": filePPC unchanged after MoveFromPPC", "\song.txt", ppc
    CheckNothingOpen mode & ": MoveFromPPC"

    ' Nothing to move from the device: no desktop file appears.
    desk = desktop & "\nothing.txt"
    ppc = "\nothing.txt"
    answer = v.MoveFromPPC(desk, ppc)
    Check mode & ": MoveFromPPC of a missing file answers", False, answer
    Check mode & ": MoveFromPPC of a missing file says", "\nothing.txt Was Not Found. Move Aborted.", v.LastError
    Check mode & ": no desktop file made", False, fso.FileExists(desktop & "\nothing.txt")
    CheckNothingOpen mode & ": MoveFromPPC of a missing file"

    ' A device file is never replaced by a move: both files stay as they were.
    PutFile deviceRoot & "\kept.txt", "on the device"
    PutFile desktop & "\kept.txt", "on the desktop"
    desk = desktop & "\kept.txt"
    ppc = "\kept.txt"
    answer = v.MoveToPPC(desk, ppc)
    Check mode & ": MoveToPPC onto a device file answers", False, answer
    Check mode & ": MoveToPPC onto a device file says", "Error in Copying \kept.txt. " & vbCrLf & "Move Aborted.", _
          v.LastError
    Check mode & ": device file untouched", "on the device", FileText(deviceRoot & "\kept.txt")
    Check mode & ": desktop file stays", "on the desktop", FileText(desktop & "\kept.txt")
    CheckNothingOpen mode & ": MoveToPPC onto a device file"
    fso.DeleteFile deviceRoot & "\kept.txt"
    fso.DeleteFile desktop & "\kept.txt"
End Sub

MovesBothWays "counted"

' Literals go by value: the same move.
PutFile deviceRoot & "\lit.txt", "literal"
answer = v.MoveFromPPC(desktop & "\lit.txt", "\lit.txt")
Check "MoveFromPPC with literals answers", True, answer
Check "MoveFromPPC with literals moved it", "literal", FileText(desktop & "\lit.txt")

' The device refuses to delete the source after a good copy: the file is on both sides.
SetControl "fault delete times=1"
PutFile deviceRoot & "\stuck.txt", "stuck"
desk = desktop & "\stuck.txt"
ppc = "\stuck.txt"
answer = v.MoveFromPPC(desk, ppc)
Check "MoveFromPPC whose deletion fails answers", False, answer
Check "MoveFromPPC whose deletion fails says", "Error in Deleting \stuck.txt Move Aborted.", v.LastError
Check "device file stays", "stuck", FileText(deviceRoot & "\stuck.txt")
Check "desktop copy is whole", "stuck", FileText(desktop & "\stuck.txt")
CheckNothingOpen "MoveFromPPC whose deletion fails"
SetControl ""

SetControl "mode genuine"
MovesBothWays "genuine"
SetControl ""

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
