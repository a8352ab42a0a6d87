' Pelbrook_Vantrel self-test: run it on the desktop where the component should work,
' with the handheld connected.
'
'   cscript //nologo selftest.vbs [desktop-folder]
'
' It tells, in this order:
'   1. which Windows and which cscript (32-bit or 64-bit) is running;
'   2. whether the component is registered, for 32-bit and for 64-bit programs;
'   3. where rapi.dll, the device connection library, is found, and whether it is the
'      device stand-in of the Pelbrook_Vantrel package rather than the genuine one;
'      copies where the component never looks (the Windows folder, PATH) are named too;
'   4. whether this cscript can create the component;
'   5. whether a device answers (and whether this cscript can create the device class,
'      Pelbrook_Vantrel.Device, whose Connected tells, and what the device's root lists);
'   6. whether a small file goes to the device and comes back unchanged (a temporary
'      file in \Temp on the device, or in its root folder when there is no \Temp;
'      both copies are deleted afterwards).
' The desktop folder for the temporary file is the argument, else %TEMP%.
'
' Exit code: 0 all is well; 1 this cscript cannot use the component; 2 no device
' answered; 3 the round trip failed; 4 the component found no rapi.dll it may use. The
' last line sums it up.
Option Explicit
On Error Resume Next

Const ClassId = "{0DBFE013-63CF-4A02-84EC-856EFF6D950D}"
Const ProgId = "Pelbrook_Vantrel.Vantrel"

Dim shell, fso, env
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = shell.Environment("PROCESS")

Sub Say(text)
    WScript.Echo text
End Sub

' --- 1. Which Windows, which cscript --------------------------------------------------
' A 32-bit process on 64-bit Windows sees PROCESSOR_ARCHITECTURE=x86 and the real
' architecture in PROCESSOR_ARCHITEW6432.
Dim windowsBits, processBits
If UCase(env("PROCESSOR_ARCHITECTURE")) = "X86" Then
    processBits = 32
    If env("PROCESSOR_ARCHITEW6432") = "" Then windowsBits = 32 Else windowsBits = 64
Else
    processBits = 64
    windowsBits = 64
End If
Say "Windows is " & windowsBits & "-bit; this cscript (" & WScript.FullName & ") is " & processBits & "-bit."

' --- 2. Registration, in each registry view -------------------------------------------
' The DLL a program of some bitness would load is the default value of InprocServer32
' in the registry view of that bitness. RegRead reads this process's own view.
Function RegisteredHere(key)
    RegisteredHere = ""
    Dim value : value = shell.RegRead(key)
    If Err.Number = 0 Then RegisteredHere = value
    Err.Clear
End Function

' The other view, through reg.exe (its /reg:32 and /reg:64 switches choose the view).
Function RegisteredInView(bits)
    RegisteredInView = ""
    Dim outFile, rc, stream, line, at
    outFile = fso.BuildPath(fso.GetSpecialFolder(2), fso.GetTempName())
    rc = shell.Run("cmd /c reg query ""HKCR\CLSID\" & ClassId & "\InprocServer32"" /ve /reg:" & bits & _
                   " > """ & outFile & """ 2>&1", 0, True)
    If Err.Number = 0 And rc = 0 Then
        Set stream = fso.OpenTextFile(outFile)
        Do While Not stream.AtEndOfStream
            line = stream.ReadLine
            at = InStr(line, "REG_")
            If at > 0 Then
                line = Trim(Mid(line, at))
                at = InStr(line, " ")
                If at > 0 Then RegisteredInView = Trim(Mid(line, at))
            End If
        Loop
        stream.Close
    End If
    Err.Clear
    fso.DeleteFile outFile
    Err.Clear
End Function

Dim ownKey, registered32, registered64, ownPath
ownKey = "HKCR\CLSID\" & ClassId & "\InprocServer32\"
If windowsBits = 32 Then
    registered32 = RegisteredHere(ownKey)
    registered64 = ""
ElseIf processBits = 64 Then
    registered64 = RegisteredHere(ownKey)
    registered32 = RegisteredHere("HKCR\Wow6432Node\CLSID\" & ClassId & "\InprocServer32\")
    If registered32 = "" Then registered32 = RegisteredInView(32)
Else
    registered32 = RegisteredHere(ownKey)
    registered64 = RegisteredInView(64)
End If

Sub TellRegistration(bits, path)
    If path = "" Then
        Say "Not registered for " & bits & "-bit programs."
    ElseIf fso.FileExists(shell.ExpandEnvironmentStrings(path)) Or (windowsBits = 64 And bits <> processBits) Then
        ' (A 32-bit process cannot check a 64-bit path: System32 is redirected for it.)
        Say "Registered for " & bits & "-bit programs: " & path
    Else
        Say "Registered for " & bits & "-bit programs, but the file is missing: " & path
    End If
End Sub
TellRegistration 32, registered32
If windowsBits = 64 Then TellRegistration 64, registered64
If processBits = 32 Then ownPath = registered32 Else ownPath = registered64
If ownPath <> "" Then ownPath = shell.ExpandEnvironmentStrings(ownPath)

' --- 3. rapi.dll ------------------------------------------------------------------------
' Looked for as the component does when a device method first needs it: beside it, then
' in the system folder of this process's bitness (SysWOW64 for a 32-bit process on 64-bit
' Windows; this process sees it as System32), and nowhere else. A copy in the Windows
' folder or on PATH is never used; it is named so that it does not mislead.
Dim i, folder, rapiFound
rapiFound = ""
Sub Consider(folderPath, label, used)
    If folderPath = "" Then Exit Sub
    If fso.FileExists(fso.BuildPath(folderPath, "rapi.dll")) Then
        If used Then
            If rapiFound = "" Then rapiFound = fso.BuildPath(folderPath, "rapi.dll") & " (" & label & ")"
            Say "rapi.dll found " & label & ": " & fso.BuildPath(folderPath, "rapi.dll")
        Else
            Say "rapi.dll found " & label & ", where the component never looks: " & fso.BuildPath(folderPath, "rapi.dll")
        End If
    End If
End Sub
If ownPath <> "" Then Consider fso.GetParentFolderName(ownPath), "beside the component", True
If processBits = 32 And windowsBits = 64 Then
    Consider fso.GetSpecialFolder(1), "in the 32-bit system folder (SysWOW64)", True
Else
    Consider fso.GetSpecialFolder(1), "in the system folder", True
End If
Consider fso.GetSpecialFolder(0), "in the Windows folder", False
Dim pathFolders : pathFolders = Split(env("PATH"), ";")
For i = 0 To UBound(pathFolders)
    folder = Trim(shell.ExpandEnvironmentStrings(pathFolders(i)))
    If folder <> "" Then
        If LCase(fso.GetAbsolutePathName(folder)) <> LCase(fso.GetSpecialFolder(1)) And _
           LCase(fso.GetAbsolutePathName(folder)) <> LCase(fso.GetSpecialFolder(0)) And _
           (ownPath = "" Or LCase(fso.GetAbsolutePathName(folder)) <> LCase(fso.GetParentFolderName(ownPath))) Then
            Consider folder, "on PATH", False
        End If
    End If
Next
' The package's device stand-in exports its own controls (StandInSetRoot and others) beside
' the device functions; the genuine rapi.dll has none of them. Its name is in the file as
' plain text, in the export table.
Dim rapiPath, usesStandIn
usesStandIn = False
Function IsStandIn(path)
    IsStandIn = False
    If fso.FileExists(path & ".standin") Then IsStandIn = True : Exit Function
    ' Read from a copy: a text stream may hold the file without sharing, and a program
    ' loading rapi.dll meanwhile would then fail as if it were missing.
    Dim probe : probe = fso.BuildPath(fso.GetSpecialFolder(2), fso.GetTempName)
    fso.CopyFile path, probe, True
    If Err.Number = 0 Then
        Dim binary : Set binary = fso.OpenTextFile(probe, 1, False, 0)
        If Err.Number = 0 Then
            IsStandIn = InStr(1, binary.ReadAll, "StandInSetRoot", vbBinaryCompare) > 0
            binary.Close
        End If
        Err.Clear
        fso.DeleteFile probe, True
    End If
    Err.Clear
End Function
If rapiFound = "" Then
    Say "rapi.dll was not found for " & processBits & "-bit programs: install the device connection " & _
        "software (its " & processBits & "-bit rapi.dll); until then every device method answers False."
Else
    Say "The component will use " & rapiFound & "."
    rapiPath = Left(rapiFound, InStr(rapiFound, " (") - 1)
    usesStandIn = IsStandIn(rapiPath)
    If usesStandIn Then
        Say "That rapi.dll is the DEVICE STAND-IN of the Pelbrook_Vantrel package, not the genuine one " & _
            "of the device connection software: the ""handheld"" is the folder VANTREL_DEVICE_ROOT (" & _
            env("VANTREL_DEVICE_ROOT") & "). Remove it (uninstall.cmd, or the MSI without its stand-in " & _
            "feature) to use a real handheld."
    End If
End If

' --- 4. The component --------------------------------------------------------------------
Dim vantrel
Set vantrel = CreateObject(ProgId)
If Err.Number <> 0 Then
    Say "This cscript cannot create " & ProgId & ": " & Err.Description & " (error " & Err.Number & ")."
    Err.Clear
    If ownPath = "" And (registered32 <> "" Or registered64 <> "") Then
        If processBits = 64 Then
            Say "It is registered for 32-bit programs only: run the 32-bit cscript, " & _
                fso.BuildPath(fso.GetSpecialFolder(0), "SysWOW64\cscript.exe") & "."
        Else
            Say "It is registered for 64-bit programs only: run the 64-bit cscript, " & _
                fso.BuildPath(fso.GetSpecialFolder(0), "Sysnative\cscript.exe") & "."
        End If
    ElseIf ownPath = "" Then
        Say "Register it with the regsvr32 of its bitness (for the 32-bit DLL on 64-bit Windows: " & _
            "%SystemRoot%\SysWOW64\regsvr32.exe), as administrator."
    End If
    Say "SELF-TEST FAILED: this " & processBits & "-bit cscript cannot use the component."
    WScript.Quit 1
End If
Say "Component created: version " & vantrel.GetDLLVersion() & "."

' --- 5. Does a device answer? ------------------------------------------------------------
' A connected device lists something in its root folder. When nothing is found, the
' component cannot tell "no device" from "an empty root"; the round trip tells.
Dim deviceAnswered
deviceAnswered = vantrel.SearchForPocketPCFile("\*")
If Err.Number <> 0 Then
    Say "The device search failed: " & Err.Description & " (error " & Err.Number & ")."
    Err.Clear
    deviceAnswered = False
End If
' Without a rapi.dll it may use, every device method answers False with a message that
' names the folders looked in and the system's error code.
' How the stand-in is added depends on how the component came: the zip has install.cmd
' beside the DLLs' folders; the MSI has its StandIn feature and no install.cmd.
Function StandInAdvice()
    Dim root, readMe
    StandInAdvice = "copy the package's standin\" & Mid("x86x64", 1 + 3 * (processBits \ 64), 3) & _
                    "\rapi.dll beside the DLL"
    If ownPath = "" Then Exit Function
    root = fso.GetParentFolderName(fso.GetParentFolderName(ownPath))
    If fso.FileExists(fso.BuildPath(root, "install.cmd")) Then
        StandInAdvice = "install.cmd /standin"
    ElseIf fso.FileExists(fso.BuildPath(root, "README.txt")) Then
        Set readMe = fso.OpenTextFile(fso.BuildPath(root, "README.txt"))
        If InStr(readMe.ReadAll, "installed by Windows Installer") > 0 Then
            StandInAdvice = "the MSI's feature StandIn, msiexec /i <the package>.msi /qn ADDLOCAL=StandIn " & _
                            "(as administrator)"
        End If
        readMe.Close
    End If
    Err.Clear
End Function
If Not deviceAnswered And InStr(vantrel.LastError, "The device library rapi.dll could not be loaded") = 1 Then
    Say vantrel.LastError
    Say "The component is installed and works, but it needs the " & processBits & "-bit rapi.dll of the device " & _
        "connection software, in one of those two folders. Install that software, or (to try the component " & _
        "without a handheld) put the package's device stand-in beside the DLL: " & StandInAdvice() & "."
    Say "SELF-TEST FAILED: no rapi.dll for " & processBits & "-bit programs."
    WScript.Quit 4
End If
If deviceAnswered Then
    Say "A device answered: its root folder lists entries."
Else
    Say "No entry found in the device's root folder (" & vantrel.LastError & "): no device is connected, " & _
        "or its root is empty; the round trip shows which."
End If

' The device class tells "no device" apart from "nothing found", with the failure's code.
Const DeviceProgId = "Pelbrook_Vantrel.Device"
Dim device, rootNames, shown, k
Set device = CreateObject(DeviceProgId)
If Err.Number <> 0 Then
    Say "This cscript cannot create " & DeviceProgId & ", the device class of the same DLL: " & _
        Err.Description & " (error " & Err.Number & "). Register the DLL again with the regsvr32 of its bitness."
    Err.Clear
    Say "SELF-TEST FAILED: this " & processBits & "-bit cscript cannot use the device class."
    WScript.Quit 1
End If
Say DeviceProgId & " created."
If device.Connected() Then
    Say DeviceProgId & " Connected: a device answers."
    rootNames = device.Files("\*")
    If Err.Number <> 0 Then
        Say "Listing the device's root folder failed: " & Err.Description & " (0x" & Hex(Err.Number) & ")."
        Err.Clear
    Else
        shown = ""
        For k = 0 To UBound(rootNames)
            If k < 5 Then shown = shown & " " & rootNames(k)
        Next
        If UBound(rootNames) >= 5 Then shown = shown & " ..."
        Say "The device's root folder lists " & (UBound(rootNames) + 1) & " entries:" & shown
    End If
Else
    ' LastError names the code too (LastErrorCode holds it as a number).
    Say DeviceProgId & " Connected: no device answered: " & device.LastError
End If
Err.Clear
device.Disconnect
Set device = Nothing
Err.Clear

' --- 6. Round trip ------------------------------------------------------------------------
Dim desktop
If WScript.Arguments.Count > 0 Then desktop = WScript.Arguments(0) Else desktop = fso.GetSpecialFolder(2)
Randomize
Dim tag, content, localFile, backFile, devicePath, deviceFolder, stream, answer, problem
tag = "vantrel-selftest-" & Right("000000" & CStr(Int(Rnd * 1000000)), 6)
content = "Pelbrook_Vantrel self-test " & tag & " " & Now & vbCrLf & "second line" & vbCrLf
localFile = fso.BuildPath(desktop, tag & ".txt")
backFile = fso.BuildPath(desktop, tag & "-back.txt")
problem = ""

Set stream = fso.CreateTextFile(localFile, True)
stream.Write content
stream.Close
If Err.Number <> 0 Then
    Say "Cannot write the temporary desktop file " & localFile & ": " & Err.Description
    Err.Clear
    Say "SELF-TEST FAILED: the desktop folder " & desktop & " is not writable."
    WScript.Quit 3
End If

' The last call's failure, in words: a False answer's LastError, or a failed call.
Function Why()
    If Err.Number <> 0 Then
        Why = "error " & Err.Number & " " & Err.Description
        Err.Clear
    Else
        Why = Replace(vantrel.LastError, vbCrLf, " ")
    End If
End Function

' \Temp when the device has it, else the root folder.
deviceFolder = "\"
If vantrel.SearchForPocketPCFile("\Temp") Then deviceFolder = "\Temp\"
Err.Clear
devicePath = deviceFolder & tag & ".txt"
answer = vantrel.CopyFileToPocketPC(localFile, devicePath)
If Err.Number = 0 And Not answer And deviceFolder <> "\" Then
    Say "Could not write " & devicePath & " (" & Why() & "); trying the root folder."
    devicePath = "\" & tag & ".txt"
    answer = vantrel.CopyFileToPocketPC(localFile, devicePath)
End If
Dim onDevice : onDevice = (Err.Number = 0 And answer)
Dim refusal
If onDevice Then
    Say "Sent " & localFile & " to the device as " & devicePath & "."
Else
    ' Without a device no file can be created anywhere; any other refusal is the device's.
    refusal = Why()
    If deviceAnswered Or InStr(refusal, " was not created;") = 0 Then
        problem = "the device refused the file " & devicePath & ": " & refusal
    Else
        Say "No device answered: " & refusal
    End If
End If

If onDevice Then
    answer = vantrel.SearchForPocketPCFile(devicePath)
    If Err.Number <> 0 Or Not answer Then problem = "the file sent is not found on the device: " & Why()
End If
If onDevice And problem = "" Then
    answer = vantrel.CopyFileFromPocketPC(devicePath, backFile)
    If Err.Number <> 0 Or Not answer Then
        problem = "the file did not come back from the device: " & Why()
    Else
        Dim returned
        Set stream = fso.OpenTextFile(backFile)
        returned = stream.ReadAll
        stream.Close
        If returned <> content Then
            problem = "the file came back changed (" & Len(returned) & " characters, " & Len(content) & " sent)"
        Else
            Say "It came back unchanged as " & backFile & "."
        End If
    End If
End If

' Clean up both sides, whatever happened above.
If onDevice Then
    answer = vantrel.DestroyPocketPCFile(devicePath)
    If Err.Number <> 0 Or Not answer Then
        Say "Could not delete " & devicePath & " from the device (" & Why() & "): delete it by hand."
        If problem = "" Then problem = "the temporary device file could not be deleted"
    ElseIf vantrel.SearchForPocketPCFile(devicePath) Then
        Say devicePath & " is still on the device after it was deleted: delete it by hand."
        If problem = "" Then problem = "the temporary device file is still there after deleting it"
    Else
        Say "Deleted " & devicePath & " from the device."
    End If
End If
Err.Clear
If fso.FileExists(localFile) Then fso.DeleteFile localFile
If fso.FileExists(backFile) Then fso.DeleteFile backFile
If Err.Number <> 0 Then
    Say "Could not delete the temporary desktop files " & localFile & ", " & backFile & ": " & Err.Description
    Err.Clear
End If

If Not onDevice And problem = "" Then
    Say "SELF-TEST FAILED: no device answered. Connect the handheld and check that the device " & _
        "connection software shows it as connected."
    WScript.Quit 2
End If
If problem <> "" Then
    If Right(problem, 1) <> "." Then problem = problem & "."
    Say "SELF-TEST FAILED: " & problem
    WScript.Quit 3
End If
If usesStandIn Then
    Say "Self-test passed, with the device stand-in, not a handheld: the component is registered, found rapi.dll, " & _
        "and moved a file to the stand-in's folder and back."
Else
    Say "Self-test passed: the component is registered, found rapi.dll, and moved a file to the device and back."
End If
WScript.Quit 0
