' A tour of Pelbrook_Vantrel.Vantrel from VBScript: copy and move a file between this
' desktop and the connected handheld, both ways, with every method of the component.
'
'   cscript //nologo demo.vbs [desktop-folder]
'
' The desktop folder is the argument, else the environment variable VANTREL_DESKTOP,
' else the current folder. Register the DLL first (regsvr32 Pelbrook_Vantrel.dll, from a
' prompt of the DLL's bitness).
'
' The demo works only on files of its own, named Pelbrook_Vantrel-demo*.txt: on the desktop
' in that folder, on the handheld in its root folder. It touches no other file, and leaves
' both sides as it found them (it deletes what it made, also when a step fails). If one of
' its names is taken already, it stops before doing anything: that file is not its own.
' Run it as often as you like: each run prints the same lines.
Option Explicit

' Report errors ourselves: an error that reaches cscript may end the script silently.
On Error Resume Next

Dim shell, fso, desktop
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
If WScript.Arguments.Count > 0 Then
    desktop = WScript.Arguments(0)
Else
    desktop = shell.Environment("PROCESS")("VANTREL_DESKTOP")
    If desktop = "" Then desktop = shell.CurrentDirectory
End If
If Not fso.FolderExists(desktop) Then
    WScript.Echo "No such desktop folder: " & desktop
    WScript.Quit 1
End If
WScript.Echo "Desktop folder: " & desktop

' The one class of the component.
Dim vantrel
Set vantrel = CreateObject("Pelbrook_Vantrel.Vantrel")
If Err.Number <> 0 Then
    WScript.Echo "Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered for this " & _
                 "cscript's bitness?): " & Err.Description & " (" & Hex(Err.Number) & ")"
    WScript.Quit 1
End If
WScript.Echo "Component version: " & vantrel.GetDLLVersion()

' The demo's own files. Device paths start at the handheld's root; desktop paths are
' ordinary Windows paths.
Dim deviceFile, sent, copied, moved
deviceFile = "\Pelbrook_Vantrel-demo.txt"
sent = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo.txt")
copied = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo-copy.txt")
moved = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo-moved.txt")

' Never overwrite or delete a file the demo did not make.
Dim taken, path
taken = ""
For Each path In Array(sent, copied, moved)
    If fso.FileExists(path) Or fso.FolderExists(path) Then taken = taken & " " & path
Next
If vantrel.SearchForPocketPCFile(deviceFile) Then taken = taken & " (handheld) " & deviceFile
If taken <> "" Then
    WScript.Echo "The demo's file names are taken:" & taken
    WScript.Echo "They are not the demo's own: it changed nothing. Move them away and run it again."
    WScript.Quit 1
End If

' Every method answers True or False; after False, LastError says why.
Dim unexpected : unexpected = 0
Function Report(what, answer, expected)
    Report = False
    If Err.Number <> 0 Then
        WScript.Echo what & ": error " & Hex(Err.Number) & " " & Err.Description
        Err.Clear
        unexpected = unexpected + 1
        Exit Function
    End If
    WScript.Echo what & ": " & answer
    If Not answer Then WScript.Echo "    LastError: " & vantrel.LastError
    If answer <> expected Then unexpected = unexpected + 1 Else Report = True
End Function

' Reads a desktop file whole ("" when it cannot).
Function ReadText(path)
    Dim stream
    ReadText = ""
    Set stream = fso.OpenTextFile(path)
    If Err.Number <> 0 Then Err.Clear : Exit Function
    If Not stream.AtEndOfStream Then ReadText = stream.ReadAll
    stream.Close
End Function

' A desktop file to send to the handheld.
Dim content, stream
content = "A file of the Pelbrook_Vantrel demo: it deletes it again." & vbCrLf
Set stream = fso.CreateTextFile(sent, False)
stream.Write content
stream.Close
If Err.Number <> 0 Then
    WScript.Echo "Cannot write " & sent & ": " & Err.Description
    WScript.Quit 1
End If

' Each step runs only while the ones before it did their work.
Dim ok : ok = True
' Desktop to handheld: the desktop path comes first.
ok = Report("CopyFileToPocketPC (desktop file to handheld)", vantrel.CopyFileToPocketPC(sent, deviceFile), True)
' Is the file on the handheld now?
If ok Then ok = Report("SearchForPocketPCFile (the file sent)", vantrel.SearchForPocketPCFile(deviceFile), True)
' Handheld to desktop: the device path comes first.
If ok Then ok = Report("CopyFileFromPocketPC (back to the desktop)", vantrel.CopyFileFromPocketPC(deviceFile, copied), True)
If ok And ReadText(copied) <> content Then
    WScript.Echo "The copy that came back differs from the file sent."
    unexpected = unexpected + 1
    ok = False
End If
' Move to the desktop: the file leaves the handheld. Desktop path first here too.
If ok Then ok = Report("MoveFromPPC (handheld to desktop)", vantrel.MoveFromPPC(moved, deviceFile), True)
' And move it back: the file leaves the desktop. Desktop path first.
If ok Then ok = Report("MoveToPPC (desktop to handheld)", vantrel.MoveToPPC(moved, deviceFile), True)
' Delete it on the handheld.
If ok Then ok = Report("DestroyPocketPCFile (the file on the handheld)", vantrel.DestroyPocketPCFile(deviceFile), True)
' Now it is gone, so the search answers False and LastError tells why.
If ok Then Report "SearchForPocketPCFile (after deleting it)", vantrel.SearchForPocketPCFile(deviceFile), False

' Leave both sides as they were, whatever happened above.
If vantrel.SearchForPocketPCFile(deviceFile) Then
    If Not vantrel.DestroyPocketPCFile(deviceFile) Then
        WScript.Echo "Could not delete the demo's " & deviceFile & " on the handheld: " & vantrel.LastError
        unexpected = unexpected + 1
    End If
End If
For Each path In Array(sent, copied, moved)
    If fso.FileExists(path) Then fso.DeleteFile path, True
    If Err.Number <> 0 Then
        WScript.Echo "Could not delete the demo's " & path & ": " & Err.Description
        Err.Clear
        unexpected = unexpected + 1
    End If
Next

If unexpected = 0 Then
    WScript.Echo "Every step answered as expected."
Else
    WScript.Echo unexpected & " step(s) did not answer as expected."
End If
WScript.Quit unexpected
