// A tour of Pelbrook_Vantrel.Vantrel from JScript: the same steps as
// examples/vbscript/demo.vbs.
//
//   cscript //nologo demo.js [desktop-folder]
//
// The desktop folder is the argument, else the environment variable VANTREL_DESKTOP,
// else the current folder. The handheld needs a file \My Documents\hello.txt.
// Register the DLL first (regsvr32 Pelbrook_Vantrel.dll, from a 32-bit prompt).
//
// JScript passes every argument by value, so strings, variables and expressions all
// work alike. Backslashes in JScript strings are doubled: "\\My Documents".

var shell = new ActiveXObject("WScript.Shell");
var fso = new ActiveXObject("Scripting.FileSystemObject");
var unexpected = 0;

// An error that reaches cscript may end the script silently: catch everything.
try {
    var desktop = WScript.Arguments.length > 0 ? WScript.Arguments(0)
                                               : shell.Environment("PROCESS").Item("VANTREL_DESKTOP");
    if (desktop == "") desktop = shell.CurrentDirectory;
    if (!fso.FolderExists(desktop)) {
        WScript.Echo("No such desktop folder: " + desktop);
        WScript.Quit(1);
    }
    WScript.Echo("Desktop folder: " + desktop);

    var vantrel;
    try {
        vantrel = new ActiveXObject("Pelbrook_Vantrel.Vantrel");
    } catch (e) {
        WScript.Echo("Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered?): " +
                     e.description + " (" + hex(e.number) + ")");
        WScript.Quit(1);
    }
    WScript.Echo("Component version: " + vantrel.GetDLLVersion());

    // Every method answers true or false; after false, LastError says why.
    function report(what, answer, expected) {
        WScript.Echo(what + ": " + answer);
        if (!answer) WScript.Echo("    LastError: " + vantrel.LastError);
        if (answer != expected) unexpected++;
    }

    // Device paths start at the handheld's root; desktop paths are ordinary Windows paths.
    var hello = "\\My Documents\\hello.txt";
    var notesOnDesktop = fso.BuildPath(desktop, "notes.txt");
    var notesOnDevice = "\\My Documents\\notes.txt";
    var notesBack = fso.BuildPath(desktop, "notes-back.txt");

    // A desktop file to send to the handheld.
    var stream = fso.CreateTextFile(notesOnDesktop, true);
    stream.WriteLine("Notes written on the desktop at " + new Date());
    stream.Close();

    // Is the file on the handheld?
    report("SearchForPocketPCFile " + hello, vantrel.SearchForPocketPCFile(hello), true);

    // Handheld to desktop: the device path comes first.
    report("CopyFileFromPocketPC " + hello,
           vantrel.CopyFileFromPocketPC(hello, fso.BuildPath(desktop, "hello.txt")), true);

    // Desktop to handheld: the desktop path comes first.
    report("CopyFileToPocketPC " + notesOnDevice,
           vantrel.CopyFileToPocketPC(notesOnDesktop, notesOnDevice), true);

    // Move back to the desktop: the file leaves the handheld. Desktop path first here too.
    report("MoveFromPPC " + notesOnDevice, vantrel.MoveFromPPC(notesBack, notesOnDevice), true);

    // Delete a file on the handheld.
    report("DestroyPocketPCFile " + hello, vantrel.DestroyPocketPCFile(hello), true);

    // Now it is gone, so the search answers false and LastError tells why.
    report("SearchForPocketPCFile " + hello + " again", vantrel.SearchForPocketPCFile(hello), false);
} catch (e) {
    // A failed call (not a false answer) lands here: out of memory, a wrong argument type.
    WScript.Echo("Error " + hex(e.number) + ": " + e.description);
    unexpected++;
}

function hex(n) {
    return (n < 0 ? n + 0x100000000 : n).toString(16).toUpperCase();
}

if (unexpected == 0) {
    WScript.Echo("Every step answered as expected.");
} else {
    WScript.Echo(unexpected + " step(s) did not answer as expected.");
}
WScript.Quit(unexpected);
