' What this process reads of the settings: the wait for a start that never completes
' (ConnectTimeout, named in the device class's text) and one traced call of Vantrel
' (Trace, TracePath).
'   cscript //nologo settings_probe.vbs
' The stand-in's control file holds "start never". Its last line is "probe: <LastError>".
Option Explicit
On Error Resume Next
Dim v : Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
If Err.Number <> 0 Then WScript.Echo "probe: cannot create Pelbrook_Vantrel.Vantrel: " & Err.Number : WScript.Quit 1
v.GetDLLVersion
Dim d : Set d = CreateObject("Pelbrook_Vantrel.Device")
If Err.Number <> 0 Then WScript.Echo "probe: cannot create Pelbrook_Vantrel.Device: " & Err.Number : WScript.Quit 1
If d.Connected() Then WScript.Echo "probe: a device answered" : WScript.Quit 1
WScript.Echo "probe: " & d.LastError
WScript.Quit 0
