' A tour of Pelbrook_Vantrel.Vantrel from VBScript: copy and move files between this
' desktop and the connected handheld.
'
'   cscript //nologo demo.vbs [desktop-folder]
'
' The desktop folder is the argument, else the environment variable VANTREL_DESKTOP,
' else the current folder. The handheld needs a file \My Documents\hello.txt.
' Register the DLL first (regsvr32 Pelbrook_Vantrel.dll, from a 32-bit prompt).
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
    WScript.Echo "Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered?): " & _
                 Err.Description & " (" & Hex(Err.Number) & ")"
    WScript.Quit 1
End If
WScript.Echo "Component version: " & vantrel.GetDLLVersion()

' Every method answers True or False; after False, LastError says why.
Dim unexpected : unexpected = 0
Sub Report(what, answer, expected)
    If Err.Number <> 0 Then
        WScript.Echo what & ": error " & Hex(Err.Number) & " " & Err.Description
        Err.Clear
        unexpected = unexpected + 1
        Exit Sub
    End If
    WScript.Echo what & ": " & answer
    If Not answer Then WScript.Echo "    LastError: " & vantrel.LastError
    If answer <> expected Then unexpected = unexpected + 1
End Sub

' Device paths start at the handheld's root; desktop paths are ordinary Windows paths.
Dim hello, notesOnDesktop, notesOnDevice, notesBack, answer
hello = "\My Documents\hello.txt"
notesOnDesktop = fso.BuildPath(desktop, "notes.txt")
notesOnDevice = "\My Documents\notes.txt"
notesBack = fso.BuildPath(desktop, "notes-back.txt")

' A desktop file to send to the handheld.
Dim stream
Set stream = fso.CreateTextFile(notesOnDesktop, True)
stream.WriteLine "Notes written on the desktop at " & Now
stream.Close

' Is the file on the handheld?
answer = vantrel.SearchForPocketPCFile(hello)
Report "SearchForPocketPCFile " & hello, answer, True

' Handheld to desktop: the device path comes first.
answer = vantrel.CopyFileFromPocketPC(hello, fso.BuildPath(desktop, "hello.txt"))
Report "CopyFileFromPocketPC " & hello, answer, True

' Desktop to handheld: the desktop path comes first.
answer = vantrel.CopyFileToPocketPC(notesOnDesktop, notesOnDevice)
Report "CopyFileToPocketPC " & notesOnDevice, answer, True

' Move back to the desktop: the file leaves the handheld. Desktop path first here too.
answer = vantrel.MoveFromPPC(notesBack, notesOnDevice)
Report "MoveFromPPC " & notesOnDevice, answer, True

' Delete a file on the handheld.
answer = vantrel.DestroyPocketPCFile(hello)
Report "DestroyPocketPCFile " & hello, answer, True

' Now it is gone, so the search answers False and LastError tells why.
answer = vantrel.SearchForPocketPCFile(hello)
Report "SearchForPocketPCFile " & hello & " again", answer, False

If unexpected = 0 Then
    WScript.Echo "Every step answered as expected."
Else
    WScript.Echo unexpected & " step(s) did not answer as expected."
End If
WScript.Quit unexpected
