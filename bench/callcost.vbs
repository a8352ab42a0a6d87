' The cost of one call into the component, against the system's own component: in one
' script run, CALLS SearchForPocketPCFile calls against CALLS FileSystemObject.FileExists
' calls on the same host files (the device stand-in keeps the device's files in the
' folder VANTREL_DEVICE_ROOT, so both look at the same files).
'
'   cscript //nologo callcost.vbs [ROUNDS [CALLS]]      (defaults 15 and 1000)
'
' Timer ticks coarsely under Wine (1/64 to 1/256 s), so each round times CALLS calls of
' each kind, the two kinds take turns going first, and the figures are medians.
Option Explicit
On Error Resume Next

Dim shell, fso, root, rounds, calls
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
root = shell.Environment("PROCESS")("VANTREL_DEVICE_ROOT")
rounds = 15 : calls = 1000
If WScript.Arguments.Count > 0 Then rounds = CLng(WScript.Arguments(0))
If WScript.Arguments.Count > 1 Then calls = CLng(WScript.Arguments(1))
If root = "" Or Not fso.FolderExists(root) Then
    WScript.Echo "callcost: VANTREL_DEVICE_ROOT must name an existing folder (got '" & root & "')"
    WScript.Quit 2
End If

Dim vantrel
Set vantrel = CreateObject("Pelbrook_Vantrel.Vantrel")
If Err.Number <> 0 Then
    WScript.Echo "callcost: cannot create Pelbrook_Vantrel.Vantrel: " & Err.Description
    WScript.Quit 2
End If

' (Arrays: Dim a, then ReDim a(n). Wine's VBScript fails on ReDim of a Dim a() array
' and on a ReDim with no Dim before it.)
' 100 files in the root folder, each asked for in turn, by the same names on both sides.
Const FileCount = 100
Dim devicePaths, hostPaths, i, stream
ReDim devicePaths(calls - 1)
ReDim hostPaths(calls - 1)
For i = 0 To FileCount - 1
    Set stream = fso.CreateTextFile(fso.BuildPath(root, "callcost-" & i & ".txt"), True)
    stream.Write "x"
    stream.Close
Next
For i = 0 To calls - 1
    devicePaths(i) = "\callcost-" & (i Mod FileCount) & ".txt"
    hostPaths(i) = fso.BuildPath(root, "callcost-" & (i Mod FileCount) & ".txt")
Next

' Each answers its time in milliseconds, and counts the calls that did not find the file.
Dim misses : misses = 0
Function TimeVantrel()
    Dim started, k
    started = Timer
    For k = 0 To calls - 1
        If Not vantrel.SearchForPocketPCFile(devicePaths(k)) Then misses = misses + 1
    Next
    TimeVantrel = (Timer - started) * 1000
End Function

' The same number of calls that reach no device: the cost of dispatch alone.
Function TimeDispatch()
    Dim started, k, version
    started = Timer
    For k = 0 To calls - 1
        version = vantrel.GetDLLVersion()
    Next
    TimeDispatch = (Timer - started) * 1000
End Function

Function TimeFileSystem()
    Dim started, k
    started = Timer
    For k = 0 To calls - 1
        If Not fso.FileExists(hostPaths(k)) Then misses = misses + 1
    Next
    TimeFileSystem = (Timer - started) * 1000
End Function

Function Median(values)
    Dim sorted, n, a, b, t
    n = UBound(values) + 1
    ReDim sorted(n - 1)
    For a = 0 To n - 1 : sorted(a) = values(a) : Next
    For a = 1 To n - 1
        t = sorted(a)
        b = a - 1
        Do While b >= 0
            If sorted(b) <= t Then Exit Do
            sorted(b + 1) = sorted(b)
            b = b - 1
        Loop
        sorted(b + 1) = t
    Next
    If n Mod 2 = 1 Then Median = sorted(n \ 2) Else Median = (sorted(n \ 2 - 1) + sorted(n \ 2)) / 2
End Function

Function Ms(value)
    Ms = CStr(Int(value * 10 + 0.5) / 10)  ' (Wine's VBScript lacks FormatNumber; its Round drops decimals)
End Function

Function Hundredths(value)
    Hundredths = CStr(Int(value * 100 + 0.5) / 100)
End Function

' One warm-up round of each, not counted: the first calls load and resolve everything.
TimeVantrel
TimeFileSystem

Dim vantrelTimes, fsoTimes, dispatchTimes, ratios, r, line
ReDim vantrelTimes(rounds - 1)
ReDim fsoTimes(rounds - 1)
ReDim ratios(rounds - 1)
ReDim dispatchTimes(rounds - 1)
For r = 0 To rounds - 1
    If r Mod 2 = 0 Then
        vantrelTimes(r) = TimeVantrel()
        fsoTimes(r) = TimeFileSystem()
    Else
        fsoTimes(r) = TimeFileSystem()
        vantrelTimes(r) = TimeVantrel()
    End If
    dispatchTimes(r) = TimeDispatch()
    If fsoTimes(r) > 0 Then ratios(r) = vantrelTimes(r) / fsoTimes(r) Else ratios(r) = 0
Next

For i = 0 To FileCount - 1
    fso.DeleteFile fso.BuildPath(root, "callcost-" & i & ".txt")
Next

line = ""
For r = 0 To rounds - 1
    line = line & " " & Ms(vantrelTimes(r)) & "/" & Ms(fsoTimes(r))
Next
WScript.Echo "rounds (ms, SearchForPocketPCFile/FileExists):" & line
WScript.Echo "SearchForPocketPCFile:        median " & Ms(Median(vantrelTimes)) & " ms per " & calls & " calls"
WScript.Echo "GetDLLVersion (no device):    median " & Ms(Median(dispatchTimes)) & " ms per " & calls & " calls"
WScript.Echo "FileSystemObject.FileExists:  median " & Ms(Median(fsoTimes)) & " ms per " & calls & " calls"
If Median(fsoTimes) > 0 Then
    WScript.Echo "ratio of medians: " & Hundredths(Median(vantrelTimes) / Median(fsoTimes)) & _
                 "   median of round ratios: " & Hundredths(Median(ratios)) & "   (aim: at most 1.5)"
Else
    WScript.Echo "ratio: FileExists took less than one Timer tick; run more calls"
End If
If misses > 0 Or Err.Number <> 0 Then
    WScript.Echo "callcost: " & misses & " calls did not find their file; error " & Err.Number & " " & Err.Description
    WScript.Quit 1
End If
WScript.Quit 0
