' Every foundation member of Pelbrook_Vantrel.Vantrel, late-bound from VBScript, with
' variables (passed by reference) and literals (passed by value).
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Sub Check(what, expected, actual)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & what & ": expected " & expected & ", got error " & _
                     Err.Number & " " & Err.Description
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

' A call that must fail with one of two numbers (VBScript's own, or the HRESULT).
Sub CheckError(what, first, second)
    Dim number : number = Err.Number
    If number <> first And number <> second Then
        WScript.Echo "FAIL " & what & ": expected error " & first & " or " & second & _
                     ", got " & number & " " & Err.Description
        failures = failures + 1
    End If
    Err.Clear
End Sub

Const TypeMismatch = 13
Const DispTypeMismatch = &H80020005
Const WrongArguments = 450
Const DispBadParamCount = &H8002000E

Dim fso, env, deviceRoot, v, other, r, p, d, s, n, e, a
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
deviceRoot = env("VANTREL_DEVICE_ROOT")

Set v = CreateObject("Pelbrook_Vantrel.Vantrel")
Check "CreateObject by ProgID", True, IsObject(v)

' --- LastError, Get_LastError, GetDLLVersion ---
r = v.LastError
Check "new object's LastError", "", r
r = v.Get_LastError()
Check "new object's Get_LastError", "", r
r = v.GetDLLVersion()
Check "GetDLLVersion", "1.0.40", r

v.LastError = "set by a literal"
r = v.LastError
Check "get after put literal", "set by a literal", r
s = "line one" & vbCrLf & "line two"
v.LastError = s
r = v.Get_LastError()
Check "Get_LastError after put variable", s, r
Check "variable after put", "line one" & vbCrLf & "line two", s
r = v.GetDLLVersion()
Check "GetDLLVersion again", "1.0.40", r
r = v.LastError
Check "GetDLLVersion leaves LastError", s, r
v.LastError = ""
r = v.LastError
Check "put empty", "", r

' --- SearchForPocketPCFile ---
Sub PutDeviceFile(name, text)
    Dim f
    Set f = fso.CreateTextFile(fso.BuildPath(deviceRoot, name), True)
    f.Write text
    f.Close
End Sub
PutDeviceFile "found.txt", "found"
PutDeviceFile "gone.txt", "gone"
fso.CreateFolder fso.BuildPath(deviceRoot, "My Documents")
Check "device files laid out", True, fso.FileExists(fso.BuildPath(deviceRoot, "found.txt"))

v.LastError = "an older and much longer text that must be replaced"
p = "\found.txt"
r = v.SearchForPocketPCFile(p)
Check "search variable finds found.txt", True, r
Check "True is -1", -1, CInt(r)
Check "search leaves the variable", "\found.txt", p
r = v.LastError
Check "LastError after found", "", r
r = v.SearchForPocketPCFile("\FOUND.TXT")
Check "search literal, other letter case", True, r
r = v.SearchForPocketPCFile((p))
Check "search parenthesised variable", True, r
r = v.SearchForPocketPCFile("\My Documents")
Check "search folder", True, r

p = "\missing.txt"
r = v.SearchForPocketPCFile(p)
Check "search variable, missing", False, r
Check "False is 0", 0, CInt(r)
r = v.LastError
Check "LastError after missing", "\missing.txt Not Found.", r
Check "missing variable unchanged", "\missing.txt", p
r = v.SearchForPocketPCFile("\other.bin")
Check "search literal, missing", False, r
r = v.Get_LastError()
Check "Get_LastError after missing literal", "\other.bin Not Found.", r
r = v.SearchForPocketPCFile("")
r = v.LastError
Check "empty path", " Not Found.", r

' Variables holding no string read as if written in place.
n = 42
r = v.SearchForPocketPCFile(n)
Check "number variable", False, r
r = v.LastError
Check "number variable text", "42 Not Found.", r
Check "number variable unchanged", 42, n
r = v.SearchForPocketPCFile(e)
r = v.LastError
Check "Empty variable text", " Not Found.", r
Check "Empty variable unchanged", True, IsEmpty(e)

' --- DestroyPocketPCFile ---
d = "\gone.txt"
r = v.DestroyPocketPCFile(d)
Check "destroy variable", True, r
Check "destroy True is -1", -1, CInt(r)
Check "destroyed file is gone", False, fso.FileExists(fso.BuildPath(deviceRoot, "gone.txt"))
Check "destroy leaves the variable", "\gone.txt", d
r = v.LastError
Check "LastError after destroy", "", r
r = v.DestroyPocketPCFile("\gone.txt")
Check "destroy literal, missing", False, r
r = v.LastError
Check "LastError after destroy missing", "File \gone.txt Not Found", r
r = v.DestroyPocketPCFile("\My Documents")
Check "destroy folder", False, r
Check "folder stays", True, fso.FolderExists(fso.BuildPath(deviceRoot, "My Documents"))
Check "other file stays", True, fso.FileExists(fso.BuildPath(deviceRoot, "found.txt"))

' --- Two objects keep their own texts ---
Set other = CreateObject("Pelbrook_Vantrel.Vantrel")
other.LastError = "other's text"
r = v.SearchForPocketPCFile("\nothing")
r = other.LastError
Check "other object's text kept", "other's text", r
r = v.LastError
Check "first object's text", "\nothing Not Found.", r

' --- No strings: type mismatch, and the method does not run ---
v.LastError = "before mismatches"
Err.Clear
r = v.SearchForPocketPCFile(Null)
CheckError "search Null literal", TypeMismatch, DispTypeMismatch
s = Null
r = v.SearchForPocketPCFile(s)
CheckError "search Null variable", TypeMismatch, DispTypeMismatch
a = Array("\found.txt")
r = v.SearchForPocketPCFile(a)
CheckError "search array variable", TypeMismatch, DispTypeMismatch
r = v.DestroyPocketPCFile(Null)
CheckError "destroy Null", TypeMismatch, DispTypeMismatch
r = v.DestroyPocketPCFile(a)
CheckError "destroy array", TypeMismatch, DispTypeMismatch
r = v.SearchForPocketPCFile(fso)
CheckError "search object", TypeMismatch, DispTypeMismatch
v.LastError = Null
CheckError "put Null", TypeMismatch, DispTypeMismatch
r = v.LastError
Check "mismatches leave LastError", "before mismatches", r
Check "mismatch leaves the file", True, fso.FileExists(fso.BuildPath(deviceRoot, "found.txt"))

' --- Wrong argument counts ---
r = v.SearchForPocketPCFile()
CheckError "search without argument", WrongArguments, DispBadParamCount
r = v.SearchForPocketPCFile("\found.txt", "\found.txt")
CheckError "search with two arguments", WrongArguments, DispBadParamCount
r = v.DestroyPocketPCFile()
CheckError "destroy without argument", WrongArguments, DispBadParamCount
r = v.GetDLLVersion("x")
CheckError "GetDLLVersion with an argument", WrongArguments, DispBadParamCount
r = v.LastError
Check "wrong counts leave LastError", "before mismatches", r

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo "FAILED " & failures
WScript.Quit failures
