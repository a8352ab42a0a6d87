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

' The desktop folder must exist. The demo works only on files of its own, named
' Pelbrook_Vantrel-demo*.txt (in that folder and in the handheld's root folder), and deletes
' them again: both sides are left as it found them. If a name is taken, it changes nothing.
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

    ' The demo's own files. Device paths start at the handheld's root; desktop paths are
    ' ordinary Windows paths.
    Dim deviceFile As String, sent As String, copied As String, moved As String
    deviceFile = "\Pelbrook_Vantrel-demo.txt"
    sent = DesktopFolder & "\Pelbrook_Vantrel-demo.txt"
    copied = DesktopFolder & "\Pelbrook_Vantrel-demo-copy.txt"
    moved = DesktopFolder & "\Pelbrook_Vantrel-demo-moved.txt"
    If Dir(sent) <> "" Or Dir(copied) <> "" Or Dir(moved) <> "" Or vantrel.SearchForPocketPCFile(deviceFile) Then
        Debug.Print "The demo's file names are taken; they are not its own: it changed nothing."
        Exit Sub
    End If

    ' A desktop file to send to the handheld.
    Dim file As Integer
    file = FreeFile
    Open sent For Output As #file
    Print #file, "A file of the Pelbrook_Vantrel demo: it deletes it again."
    Close #file

    ' VBA passes String variables by reference; the component reads them and leaves them
    ' as they were. Literals and expressions work too. Each step runs only while the ones
    ' before it did their work.
    Dim ok As Boolean
    ' Desktop to handheld: the desktop path comes first.
    ok = Report(vantrel, "CopyFileToPocketPC (desktop file to handheld)", vantrel.CopyFileToPocketPC(sent, deviceFile), True)
    If ok Then ok = Report(vantrel, "SearchForPocketPCFile (the file sent)", vantrel.SearchForPocketPCFile(deviceFile), True)
    ' Handheld to desktop: the device path comes first.
    If ok Then ok = Report(vantrel, "CopyFileFromPocketPC (back to the desktop)", _
                           vantrel.CopyFileFromPocketPC(deviceFile, copied), True)
    ' Move to the desktop, then back: desktop path first in both moves.
    If ok Then ok = Report(vantrel, "MoveFromPPC (handheld to desktop)", vantrel.MoveFromPPC(moved, deviceFile), True)
    If ok Then ok = Report(vantrel, "MoveToPPC (desktop to handheld)", vantrel.MoveToPPC(moved, deviceFile), True)
    If ok Then ok = Report(vantrel, "DestroyPocketPCFile (the file on the handheld)", vantrel.DestroyPocketPCFile(deviceFile), True)
    ' Now it is gone, so the search answers False and LastError tells why.
    If ok Then Report vantrel, "SearchForPocketPCFile (after deleting it)", vantrel.SearchForPocketPCFile(deviceFile), False

CleanUp:
    ' Leave both sides as they were, whatever happened above.
    On Error Resume Next
    If vantrel.SearchForPocketPCFile(deviceFile) Then vantrel.DestroyPocketPCFile deviceFile
    If Dir(sent) <> "" Then Kill sent
    If Dir(copied) <> "" Then Kill copied
    If Dir(moved) <> "" Then Kill moved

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
    unexpected = unexpected + 1
    Resume CleanUp
End Sub

' Every method answers True or False; after False, LastError says why. True when the
' answer was the expected one.
Private Function Report(ByVal vantrel As Object, ByVal what As String, ByVal answer As Boolean, _
                        ByVal expected As Boolean) As Boolean
    Debug.Print what & ": " & answer
    If Not answer Then Debug.Print "    LastError: " & vantrel.LastError
    If answer <> expected Then unexpected = unexpected + 1
    Report = (answer = expected)
End Function
