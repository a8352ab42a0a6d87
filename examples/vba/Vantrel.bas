Attribute VB_Name = "Vantrel"
' Pelbrook_Vantrel.Vantrel from VBA (Excel, Access, Word): the same steps as
' examples/vbscript/demo.vbs. Import this file in the VBA editor (File > Import File),
' then run VantrelDemo (press F5 inside it) and read the Immediate window (Ctrl+G).
'
' Late-bound as written: nothing to set up but the registered DLL. The DLL must match
' Office's bitness: 32-bit Office loads the 32-bit DLL; 64-bit Office needs the 64-bit
' one (File > Account > About shows which Office you have).
'
' Early binding instead (IntelliSense, checked names): Tools > References >
' Pelbrook_Vantrel (or Browse to Pelbrook_Vantrel.dll), then declare
'     Dim vantrel As Pelbrook_Vantrel.Vantrel
'     Set vantrel = New Pelbrook_Vantrel.Vantrel
' and keep the rest as it is.
Option Explicit

' The handheld needs a file \My Documents\hello.txt; the desktop folder must exist.
Private Const DesktopFolder As String = "C:\Temp"

Private unexpected As Long

Public Sub VantrelDemo()
    Dim vantrel As Object
    On Error Resume Next
    Set vantrel = CreateObject("Pelbrook_Vantrel.Vantrel")
    If Err.Number <> 0 Then
        Debug.Print "Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered, for this Office's bitness?): " & _
                    Err.Description
        Exit Sub
    End If
    On Error GoTo FailedCall
    Debug.Print "Component version: " & vantrel.GetDLLVersion()
    unexpected = 0

    ' Device paths start at the handheld's root; desktop paths are ordinary Windows paths.
    Dim hello As String, notesOnDesktop As String, notesOnDevice As String, notesBack As String
    hello = "\My Documents\hello.txt"
    notesOnDesktop = DesktopFolder & "\notes.txt"
    notesOnDevice = "\My Documents\notes.txt"
    notesBack = DesktopFolder & "\notes-back.txt"

    ' A desktop file to send to the handheld.
    Dim file As Integer
    file = FreeFile
    Open notesOnDesktop For Output As #file
    Print #file, "Notes written on the desktop at " & Now
    Close #file

    ' VBA passes String variables by reference; the component reads them and leaves them
    ' as they were. Literals and expressions work too.
    Report vantrel, "SearchForPocketPCFile " & hello, vantrel.SearchForPocketPCFile(hello), True

    ' Handheld to desktop: the device path comes first.
    Report vantrel, "CopyFileFromPocketPC " & hello, _
           vantrel.CopyFileFromPocketPC(hello, DesktopFolder & "\hello.txt"), True

    ' Desktop to handheld: the desktop path comes first.
    Report vantrel, "CopyFileToPocketPC " & notesOnDevice, _
           vantrel.CopyFileToPocketPC(notesOnDesktop, notesOnDevice), True

    ' Move back to the desktop: the file leaves the handheld. Desktop path first here too.
    Report vantrel, "MoveFromPPC " & notesOnDevice, vantrel.MoveFromPPC(notesBack, notesOnDevice), True

    ' Delete a file on the handheld.
    Report vantrel, "DestroyPocketPCFile " & hello, vantrel.DestroyPocketPCFile(hello), True

    ' Now it is gone, so the search answers False and LastError tells why.
    Report vantrel, "SearchForPocketPCFile " & hello & " again", vantrel.SearchForPocketPCFile(hello), False

    If unexpected = 0 Then
        Debug.Print "Every step answered as expected."
    Else
        Debug.Print unexpected & " step(s) did not answer as expected."
    End If
    Exit Sub

FailedCall:
    ' Not a False answer but a failed call: out of memory, or a Null path from a
    ' recordset or a cell (error 13, Type mismatch). Pass Nz(field, "") instead.
    Debug.Print "Error " & Err.Number & ": " & Err.Description
End Sub

' Every method answers True or False; after False, LastError says why.
Private Sub Report(ByVal vantrel As Object, ByVal what As String, ByVal answer As Boolean, ByVal expected As Boolean)
    Debug.Print what & ": " & answer
    If Not answer Then Debug.Print "    LastError: " & vantrel.LastError
    If answer <> expected Then unexpected = unexpected + 1
End Sub
