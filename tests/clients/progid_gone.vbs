' Runs after regsvr32 /u: the ProgID must no longer give an object.
Option Explicit
On Error Resume Next

Dim v, number
Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
number = Err.Number
Err.Clear
If number = 0 Then
    WScript.Echo "FAIL CreateObject still works after unregistering: version " & v.GetDLLVersion()
    WScript.Echo "FAILED 1"
    WScript.Quit 1
End If
' 429: cannot create the object; &H800401F3: invalid class string.
If number <> 429 And number <> &H800401F3 Then
    WScript.Echo "FAIL CreateObject: expected error 429 or &H800401F3, got " & number
    WScript.Echo "FAILED 1"
    WScript.Quit 1
End If
WScript.Echo "CreateObject refused with " & number
WScript.Echo "PASS"
WScript.Quit 0
