' Pelbrook_Vantrel.Device's collections from VBScript: Entries walked with For Each and by
' Item, the details of each entry, and a sync's result with its Failures walked the same way.
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Sub Check(what, ok)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": error " & Hex(Err.Number) & " " & Err.Description
        failures = failures + 1
        Err.Clear
    ElseIf Not ok Then
        WScript.Echo "FAIL " & what
        failures = failures + 1
    End If
End Sub

Dim fso, env, desktop, deviceRoot, d, e, n, names, total, r, f
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
desktop = env("VANTREL_DESKTOP")
deviceRoot = env("VANTREL_DEVICE_ROOT")
fso.CreateFolder deviceRoot & "\Coll"
fso.CreateFolder deviceRoot & "\Coll\sub"
fso.CreateTextFile(deviceRoot & "\Coll\a.txt", True).Write "12345"
fso.CreateTextFile(deviceRoot & "\Coll\b.txt", True).Write "1234567"
fso.CreateTextFile(deviceRoot & "\Coll\sub\c.txt", True).Write "123"

Set d = CreateObject("Pelbrook_Vantrel.Device")
Check "created", IsObject(d)

' 1. For Each over Entries, recursive, with the trailing backslash.
Set e = d.Entries("\Coll\", True)
Check "Entries", IsObject(e)
Check "Count", e.Count = 4
n = 0 : total = 0 : names = ""
For Each f In e
    n = n + 1
    names = names & "|" & f.Path
    If Not f.IsFolder Then total = total + f.Size
Next
Check "For Each visits every entry", n = 4
Check "sizes", total = 15
Check "paths", InStr(names, "|\Coll\sub\c.txt") > 0 And InStr(names, "|\Coll\sub") > 0
Check "Item(1) by default member", Len(e(1).Name) > 0
Check "Item(Count)", e.Item(e.Count).Path <> ""
Check "Modified is a date", TypeName(e(1).Modified) = "Date"
Check "Attributes", (d.Entries("\Coll\sub")(1).Attributes And 16) = 16
Dim missing, number : Set missing = e.Item(5)
number = Err.Number : Err.Clear
Check "Item beyond Count fails", number = &H8002000B
n = 0
For Each f In d.Entries("\Coll\*.none")
    n = n + 1
Next
Check "an empty collection", n = 0 And d.Entries("\Coll\*.none").Count = 0
d.Entries "\nope\"
number = Err.Number : Err.Clear
Check "a missing folder fails", number = &H80040003

' 2. A sync's result, and its Failures walked with For Each.
Set r = d.SyncFromDevice("\Coll", desktop & "\Pulled", "*", True)
Check "sync", IsObject(r)
Check "copied", r.Copied = 3 And r.Skipped = 0 And r.Failed = 0
Check "the nested file", fso.GetFile(desktop & "\Pulled\sub\c.txt").Size = 3
n = 0
For Each f In r.Failures
    n = n + 1
Next
Check "no failures", n = 0 And r.Failures.Count = 0
Set r = d.SyncFromDevice("\Coll", desktop & "\Pulled", "*", True)
Check "again: nothing to copy", r.Copied = 0 And r.Skipped = 3
' A file the desktop refuses: listed with its path and code, the others copied.
fso.CreateTextFile(deviceRoot & "\Coll\a.txt", True).Write "changed!"
fso.CreateTextFile(deviceRoot & "\Coll\b.txt", True).Write "changed too"
fso.CreateFolder desktop & "\Pulled\b.txt.tmp"
fso.DeleteFile desktop & "\Pulled\b.txt"
fso.CreateFolder desktop & "\Pulled\b.txt"
Set r = d.SyncFromDevice("\Coll", desktop & "\Pulled")
Check "one failed", r.Copied = 1 And r.Failed = 1
For Each f In r.Failures
    Check "failure path", f.Path = "\Coll\b.txt"
    Check "failure code", f.Code = &H80070005
    Check "failure message", InStr(f.Message, "b.txt") > 0
Next
Set d = Nothing

If failures = 0 Then
    WScript.Echo "PASS"
Else
    WScript.Echo failures & " failure(s)"
End If
WScript.Quit failures
