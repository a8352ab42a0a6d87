' How VBScript hands paths to Pelbrook_Vantrel.Vantrel: variables, literals and
' expressions all work, and the component never changes your variables.
'
'   cscript //nologo arguments.vbs [desktop-folder]
'
' The desktop folder is the argument, else the environment variable VANTREL_DESKTOP,
' else the current folder. Needs a connected handheld; it leaves nothing behind there.
Option Explicit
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

Dim vantrel
Set vantrel = CreateObject("Pelbrook_Vantrel.Vantrel")
If Err.Number <> 0 Then
    WScript.Echo "Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered?): " & Err.Description
    WScript.Quit 1
End If

Dim unexpected : unexpected = 0
Sub Report(what, answer, expected)
    If Err.Number <> 0 Then
        WScript.Echo what & ": error " & Err.Number & " " & Err.Description
        Err.Clear
        unexpected = unexpected + 1
        Exit Sub
    End If
    WScript.Echo what & ": " & answer
    If Not answer Then WScript.Echo "    LastError: " & vantrel.LastError
    If answer <> expected Then unexpected = unexpected + 1
End Sub

' A small desktop file to work with.
Dim localFile, backFile, deviceFile, stream, answer
localFile = fso.BuildPath(desktop, "arguments.txt")
backFile = fso.BuildPath(desktop, "arguments-back.txt")
deviceFile = "\vantrel-arguments.txt"
Set stream = fso.CreateTextFile(localFile, True)
stream.WriteLine "A file sent by arguments.vbs"
stream.Close

' 1. Variables. VBScript passes a variable by reference; the component reads it and
'    leaves it as it was, though the type library marks the paths [in, out].
answer = vantrel.CopyFileToPocketPC(localFile, deviceFile)
Report "CopyFileToPocketPC with two variables", answer, True
If localFile <> fso.BuildPath(desktop, "arguments.txt") Or deviceFile <> "\vantrel-arguments.txt" Then
    WScript.Echo "The variables changed!"
    unexpected = unexpected + 1
End If

' 2. Literals: passed by value.
answer = vantrel.SearchForPocketPCFile("\vantrel-arguments.txt")
Report "SearchForPocketPCFile with a literal", answer, True

' 3. An expression, or a variable in extra parentheses: also by value.
answer = vantrel.SearchForPocketPCFile("\" & "vantrel-arguments.txt")
Report "SearchForPocketPCFile with an expression", answer, True
answer = vantrel.SearchForPocketPCFile((deviceFile))
Report "SearchForPocketPCFile with (variable)", answer, True

' 4. Mixed: a variable and a literal in one call.
answer = vantrel.CopyFileFromPocketPC(deviceFile, fso.BuildPath(desktop, "arguments-back.txt"))
Report "CopyFileFromPocketPC with a variable and an expression", answer, True

' 5. A number or an empty variable is read as text: 5 looks for "5", Empty for "".
Dim nothingYet
answer = vantrel.SearchForPocketPCFile(nothingYet)
Report "SearchForPocketPCFile with an empty variable", answer, False

' 6. Null (or an array, or an object) is no path: the call itself fails with
'    error 13, "Type mismatch", and no answer arrives. Check Err.Number after calls
'    whose arguments come from a database or a form, where Null is common.
Dim fromDatabase : fromDatabase = Null
answer = Empty
answer = vantrel.SearchForPocketPCFile(fromDatabase)
If Err.Number = 13 Then
    WScript.Echo "SearchForPocketPCFile with Null: error 13 (" & Err.Description & "), as expected"
    Err.Clear
Else
    WScript.Echo "SearchForPocketPCFile with Null: expected error 13, got " & Err.Number & " / " & answer
    Err.Clear
    unexpected = unexpected + 1
End If

' 7. The statement forms, when only LastError matters.
Call vantrel.SearchForPocketPCFile(deviceFile)
vantrel.DestroyPocketPCFile deviceFile
Report "DestroyPocketPCFile as a statement, then LastError is empty", vantrel.LastError = "", True

' Clean up the desktop side.
fso.DeleteFile localFile
fso.DeleteFile backFile

If unexpected = 0 Then
    WScript.Echo "Every step answered as expected."
Else
    WScript.Echo unexpected & " step(s) did not answer as expected."
End If
WScript.Quit unexpected
