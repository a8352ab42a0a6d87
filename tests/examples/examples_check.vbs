' Runs an example the way a user does (its own cscript process, from the examples
' folder) and checks its exit code, its last line and what it left on both sides.
'   examples_check.vbs demo_vbs | demo_js | arguments | selftest | sync
Option Explicit
On Error Resume Next

Dim shell, fso, env, deviceRoot, desktop, repo, work
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = shell.Environment("PROCESS")
deviceRoot = env("VANTREL_DEVICE_ROOT")
desktop = env("VANTREL_DESKTOP")
repo = fso.GetParentFolderName(fso.GetParentFolderName(fso.GetParentFolderName(WScript.ScriptFullName)))
work = fso.GetParentFolderName(desktop)

Dim failures : failures = 0
Sub Check(what, expected, actual)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": expected " & expected & ", got error " & Err.Number & " " & Err.Description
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

' Runs a script with this cscript in a child process; answers its exit code and leaves
' its output in the global output.
Dim output
Function RunScript(relativePath, arguments)
    RunScript = RunScriptWith("", relativePath, arguments)
End Function

' The same, after cmd commands of its own (setting the child's environment, say).
Function RunScriptWith(before, relativePath, arguments)
    Dim outFile, command, stream
    outFile = fso.BuildPath(work, "example-output.txt")
    command = "cmd /c """ & before & """" & WScript.FullName & """ //nologo """ & fso.BuildPath(repo, relativePath) & """ " & _
              arguments & " > """ & outFile & """ 2>&1"""
    RunScriptWith = shell.Run(command, 0, True)
    output = ""
    Set stream = fso.OpenTextFile(outFile)
    output = stream.ReadAll
    stream.Close
    fso.DeleteFile outFile
    WScript.Echo "--- " & before & relativePath & " " & arguments & " (exit code " & RunScriptWith & ")"
    WScript.Echo output
End Function

Function LastLine(text)
    Dim lines : lines = Split(Replace(Trim(text), vbCr, ""), vbLf)
    LastLine = ""
    If UBound(lines) >= 0 Then LastLine = lines(UBound(lines))
End Function

Function Contains(text, part)
    Contains = InStr(1, text, part, vbBinaryCompare) > 0
End Function

Sub WriteFile(path, text)
    Dim stream
    If Not fso.FolderExists(fso.GetParentFolderName(path)) Then fso.CreateFolder fso.GetParentFolderName(path)
    Set stream = fso.CreateTextFile(path, True)
    stream.Write text
    stream.Close
End Sub

Function ReadFile(path)
    Dim stream
    ReadFile = "(missing)"
    If Not fso.FileExists(path) Then Exit Function
    Set stream = fso.OpenTextFile(path)
    ReadFile = ""
    If Not stream.AtEndOfStream Then ReadFile = stream.ReadAll
    stream.Close
End Function

' The files under a folder, as "relative\path" joined by "|", sorted by folder walk.
Function Listing(folderPath, prefix)
    Dim folder, item, text
    text = ""
    Set folder = fso.GetFolder(folderPath)
    For Each item In folder.Files
        text = text & "|" & prefix & item.Name
    Next
    For Each item In folder.SubFolders
        text = text & "|" & prefix & item.Name & "\" & Listing(item.Path, prefix & item.Name & "\")
    Next
    Listing = text
End Function

Sub ClearFolder(folderPath)
    Dim item
    For Each item In fso.GetFolder(folderPath).Files
        fso.DeleteFile item.Path, True
    Next
    For Each item In fso.GetFolder(folderPath).SubFolders
        fso.DeleteFolder item.Path, True
    Next
End Sub

' The files under a folder with their contents, to tell that a run left it as it was.
Function Snapshot(folderPath)
    Dim folder, item, text
    text = ""
    Set folder = fso.GetFolder(folderPath)
    For Each item In folder.Files
        text = text & "|" & item.Name & "=" & ReadFile(item.Path)
    Next
    For Each item In folder.SubFolders
        text = text & "|" & item.Name & "\[" & Snapshot(item.Path) & "]"
    Next
    Snapshot = text
End Function

' The tours: demo.vbs and demo.js take the same steps on files of their own, among a
' user's files on both sides, which they must leave as they were. A second run prints
' the same; a name of theirs that is taken stops them before they change anything.
Sub CheckTour(script)
    Dim firstOutput, deviceBefore, desktopBefore, method, taken
    ClearFolder deviceRoot
    ClearFolder desktop
    WriteFile fso.BuildPath(deviceRoot, "My Documents\hello.txt"), "Hello from the handheld." & vbCrLf
    WriteFile fso.BuildPath(deviceRoot, "notes.txt"), "the user's notes"
    WriteFile fso.BuildPath(desktop, "mine.txt"), "the user's desktop file"
    deviceBefore = Snapshot(deviceRoot)
    desktopBefore = Snapshot(desktop)

    Check script & " exit code", CLng(0), RunScript(script, """" & desktop & """")
    firstOutput = output
    Check script & " last line", "Every step answered as expected.", LastLine(output)
    For Each method In Array("CopyFileToPocketPC", "SearchForPocketPCFile", "CopyFileFromPocketPC", _
                             "MoveFromPPC", "MoveToPPC", "DestroyPocketPCFile", "LastError: ")
        Check script & " shows " & method, True, Contains(output, method)
    Next
    Check script & " leaves the device as it was", deviceBefore, Snapshot(deviceRoot)
    Check script & " leaves the desktop as it was", desktopBefore, Snapshot(desktop)

    Check script & " exit code, second run", CLng(0), RunScript(script, """" & desktop & """")
    Check script & " second run prints the same", firstOutput, output
    Check script & " leaves the device as it was, second run", deviceBefore, Snapshot(deviceRoot)
    Check script & " leaves the desktop as it was, second run", desktopBefore, Snapshot(desktop)

    ' A name of the demo's that is taken, on either side: it stops and changes nothing.
    For Each taken In Array(fso.BuildPath(desktop, "Pelbrook_Vantrel-demo-copy.txt"), _
                            fso.BuildPath(deviceRoot, "Pelbrook_Vantrel-demo.txt"))
        WriteFile taken, "not the demo's"
        deviceBefore = Snapshot(deviceRoot)
        desktopBefore = Snapshot(desktop)
        Check script & " exit code, " & taken & " taken", CLng(1), RunScript(script, """" & desktop & """")
        Check script & " says the name is taken", True, Contains(output, "The demo's file names are taken")
        Check script & " leaves the device as it was, " & taken & " taken", deviceBefore, Snapshot(deviceRoot)
        Check script & " leaves the desktop as it was, " & taken & " taken", desktopBefore, Snapshot(desktop)
        fso.DeleteFile taken
    Next
End Sub

Sub CheckArguments()
    Const script = "examples\vbscript\arguments.vbs"
    Check script & " exit code", CLng(0), RunScript(script, """" & desktop & """")
    Check script & " last line", "Every step answered as expected.", LastLine(output)
    Check script & " leaves the desktop empty", "", Listing(desktop, "")
    Check script & " leaves the device empty", "", Listing(deviceRoot, "")
End Sub

' The self-test in each situation it reports on. The stand-in reads its control file
' (VANTREL_DEVICE_CONTROL, set by the test) at every connection.
Sub CheckSelfTest()
    Const script = "examples\selftest\selftest.vbs"
    Dim control : control = env("VANTREL_DEVICE_CONTROL")
    Check "VANTREL_DEVICE_CONTROL is set for this test", True, control <> ""

    ' name, device layout ("" none, "temp" a \Temp folder and a file, "tempfile" a file
    ' named Temp, "missing" a root folder that is not there, "unset" no root at all),
    ' control file, exit code, phrases in the output (joined by "|"), device files afterwards
    Dim cases : cases = Array( _
        Array("empty device", "", "", 0, "Self-test passed, with the device stand-in, not a handheld|" & _
              "is the DEVICE STAND-IN of the Pelbrook_Vantrel package|as \vantrel-selftest-|Deleted \vantrel-selftest-|" & _
              "Pelbrook_Vantrel.Device created.|Connected: a device answers.|root folder lists 0 entries:", ""), _
        Array("device with \Temp", "temp", "", 0, _
              "A device answered|as \Temp\vantrel-selftest-|Self-test passed|root folder lists 2 entries:", "|seen.txt|Temp\"), _
        Array("\Temp is a file", "tempfile", "", 0, "trying the root folder|Self-test passed", "|Temp"), _
        Array("no device (control file)", "", "nodevice", 2, _
              "No device answered: \vantrel-selftest-|was not created;|SELF-TEST FAILED: no device answered.|" & _
              "Pelbrook_Vantrel.Device Connected: no device answered: ", ""), _
        Array("no device (root folder missing)", "missing", "", 2, "SELF-TEST FAILED: no device answered.|" & _
              "Connected: no device answered: ", ""), _
        Array("no device (no root)", "unset", "", 2, "SELF-TEST FAILED: no device answered.", ""), _
        Array("device refuses the write", "", "fault write error=112", 3, _
              "the device refused the file \vantrel-selftest-|Error Occurred When Copying File", ""), _
        Array("device read fails", "", "fault read error=5", 3, _
              "did not come back from the device: Error# 5 Occurred When Copying File|Deleted \vantrel-selftest-", ""), _
        Array("device refuses the delete", "", "fault delete error=5", 3, _
              "delete it by hand|SELF-TEST FAILED: the temporary device file could not be deleted.", "|vantrel-selftest-*"))

    Dim c, name, phrase, rc, after, before, ran
    ran = 0
    For Each c In cases
        ran = ran + 1
        name = "selftest, " & c(0)
        ClearFolder deviceRoot
        ClearFolder desktop
        WriteFile control, c(2) & vbCrLf
        Select Case c(1)
            Case "temp"
                fso.CreateFolder fso.BuildPath(deviceRoot, "Temp")
                WriteFile fso.BuildPath(deviceRoot, "seen.txt"), "x"
            Case "tempfile"
                WriteFile fso.BuildPath(deviceRoot, "Temp"), "a file, not a folder"
        End Select
        before = ""
        If c(1) = "missing" Then before = "set VANTREL_DEVICE_ROOT=" & deviceRoot & "-missing&& "
        If c(1) = "unset" Then before = "set VANTREL_DEVICE_ROOT=&& "
        rc = RunScriptWith(before, script, """" & desktop & """")
        Check name & ": exit code", CLng(c(3)), rc
        For Each phrase In Split(c(4), "|")
            Check name & ": output says '" & phrase & "'", True, Contains(output, phrase)
        Next
        Check name & ": last line is the summary", True, Left(LastLine(output), 9) = "Self-test" Or _
              Left(LastLine(output), 16) = "SELF-TEST FAILED"
        Check name & ": desktop left empty", "", Listing(desktop, "")
        after = Listing(deviceRoot, "")
        If Right(c(5), 1) = "*" Then
            Check name & ": device files afterwards", True, Left(after, Len(c(5)) - 1) = Left(c(5), Len(c(5)) - 1)
        Else
            Check name & ": device files afterwards", c(5), after
        End If
    Next
    ' An error in a statement of the loop may leave the loop under On Error Resume Next.
    Check "selftest cases run", CLng(UBound(cases) + 1), CLng(ran)
    WriteFile control, ""
End Sub

' The sync example on a device folder with a file already on the desktop (unchanged),
' one missing there, one changed, and a subfolder; an outbox of two files, one of which
' replaces a device file. A second run finds nothing new (the copies kept the times).
Sub CheckSync()
    Const script = "examples\vbscript\sync.vbs"
    Dim sync : sync = fso.BuildPath(deviceRoot, "Sync")
    Dim outbox : outbox = fso.BuildPath(desktop, "Outbox")
    ClearFolder deviceRoot
    ClearFolder desktop
    WriteFile fso.BuildPath(sync, "same.txt"), "same on both sides"
    WriteFile fso.BuildPath(sync, "new.txt"), "only on the device"
    WriteFile fso.BuildPath(sync, "changed.txt"), "the device's newer, longer text"
    WriteFile fso.BuildPath(sync, "Sub\inner.txt"), "in a subfolder: not copied"
    WriteFile fso.BuildPath(sync, "Inbox\second.txt"), "replaced by the outbox's"
    WriteFile fso.BuildPath(desktop, "same.txt"), "same on both sides"
    WriteFile fso.BuildPath(desktop, "changed.txt"), "old text"
    WriteFile fso.BuildPath(outbox, "first.txt"), "first from the desktop"
    WriteFile fso.BuildPath(outbox, "second.txt"), "second from the desktop"

    Check "sync exit code", CLng(0), RunScript(script, """\Sync"" """ & desktop & """")
    Check "sync last line", "Sync done: 5 listed, 2 copied, 2 moved.", LastLine(output)
    Check "sync lists the subfolder as a folder", True, Contains(output, "[folder] Sub")
    Check "sync copies only what differs", True, Contains(output, "2 copied, 1 unchanged, 0 failed, to ")
    Check "sync lists the details", True, Contains(output, "  new.txt  18 bytes  ")
    Check "sync: desktop files", "|changed.txt|new.txt|same.txt|Outbox\", Listing(desktop, "")
    Check "sync: new.txt copied", "only on the device", ReadFile(fso.BuildPath(desktop, "new.txt"))
    Check "sync: changed.txt replaced", "the device's newer, longer text", ReadFile(fso.BuildPath(desktop, "changed.txt"))
    Check "sync: same.txt untouched", "same on both sides", ReadFile(fso.BuildPath(desktop, "same.txt"))
    Check "sync: device files", "|changed.txt|new.txt|same.txt|Inbox\|Inbox\first.txt|Inbox\second.txt|Sub\|Sub\inner.txt", _
          Listing(sync, "")
    Check "sync: second.txt replaced on the device", "second from the desktop", _
          ReadFile(fso.BuildPath(sync, "Inbox\second.txt"))

    Check "sync again: exit code", CLng(0), RunScript(script, """\Sync"" """ & desktop & """")
    Check "sync again: nothing new", "Sync done: 5 listed, 0 copied, 0 moved.", LastLine(output)
    Check "sync again: all unchanged", True, Contains(output, "0 copied, 3 unchanged, 0 failed, to ")

    ' A device folder that does not exist: named, and nothing done.
    Check "sync of a missing device folder: exit code", CLng(3), RunScript(script, """\NoSuch"" """ & desktop & """")
    Check "sync of a missing device folder: last line", "Sync not done: the device folder cannot be listed.", _
          LastLine(output)

    ' No device: exit code 2 and its own last line; nothing changes on the desktop.
    Check "sync without a device: exit code", CLng(2), _
          RunScriptWith("set VANTREL_DEVICE_ROOT=" & deviceRoot & "-missing&& ", script, """\Sync"" """ & desktop & """")
    Check "sync without a device: last line", "Sync not done: no device.", LastLine(output)
    Check "sync without a device: desktop unchanged", "|changed.txt|new.txt|same.txt|Outbox\", Listing(desktop, "")
End Sub

Select Case WScript.Arguments(0)
    Case "demo_vbs": CheckTour "examples\vbscript\demo.vbs"
    Case "demo_js": CheckTour "examples\jscript\demo.js"
    Case "arguments": CheckArguments
    Case "selftest": CheckSelfTest
    Case "sync": CheckSync
    Case Else
        WScript.Echo "FAIL unknown case " & WScript.Arguments(0)
        failures = failures + 1
End Select

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
