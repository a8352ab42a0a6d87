// A tour of Pelbrook_Vantrel.Vantrel from JScript: the same steps as
// examples/vbscript/demo.vbs.
//
//   cscript //nologo demo.js [desktop-folder]
//
// The desktop folder is the argument, else the environment variable VANTREL_DESKTOP,
// else the current folder. Register the DLL first (regsvr32 Pelbrook_Vantrel.dll, from a
// prompt of the DLL's bitness).
//
// The demo works only on files of its own, named Pelbrook_Vantrel-demo*.txt: on the desktop
// in that folder, on the handheld in its root folder. It touches no other file, and leaves
// both sides as it found them (it deletes what it made, also when a step fails). If one of
// its names is taken already, it stops before doing anything: that file is not its own.
// Run it as often as you like: each run prints the same lines.
//
// JScript passes every argument by value, so strings, variables and expressions all
// work alike. Backslashes in JScript strings are doubled: "\\Pelbrook_Vantrel-demo.txt".

var shell = new ActiveXObject("WScript.Shell");
var fso = new ActiveXObject("Scripting.FileSystemObject");
var unexpected = 0;

function hex(n) {
    return (n < 0 ? n + 0x100000000 : n).toString(16).toUpperCase();
}

// Reads a desktop file whole ("" when it cannot).
function readText(path) {
    try {
        var stream = fso.OpenTextFile(path);
        var text = stream.AtEndOfStream ? "" : stream.ReadAll();
        stream.Close();
        return text;
    } catch (e) {
        return "";
    }
}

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
        WScript.Echo("Cannot create Pelbrook_Vantrel.Vantrel (is the DLL registered for this " +
                     "cscript's bitness?): " + e.description + " (" + hex(e.number) + ")");
        WScript.Quit(1);
    }
    WScript.Echo("Component version: " + vantrel.GetDLLVersion());

    // The demo's own files. Device paths start at the handheld's root; desktop paths are
    // ordinary Windows paths.
    var deviceFile = "\\Pelbrook_Vantrel-demo.txt";
    var sent = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo.txt");
    var copied = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo-copy.txt");
    var moved = fso.BuildPath(desktop, "Pelbrook_Vantrel-demo-moved.txt");
    var desktopFiles = [sent, copied, moved];

    // Never overwrite or delete a file the demo did not make.
    var taken = "";
    for (var i = 0; i < desktopFiles.length; i++) {
        if (fso.FileExists(desktopFiles[i]) || fso.FolderExists(desktopFiles[i])) taken += " " + desktopFiles[i];
    }
    if (vantrel.SearchForPocketPCFile(deviceFile)) taken += " (handheld) " + deviceFile;
    if (taken != "") {
        WScript.Echo("The demo's file names are taken:" + taken);
        WScript.Echo("They are not the demo's own: it changed nothing. Move them away and run it again.");
        WScript.Quit(1);
    }

    // Every method answers true or false; after false, LastError says why.
    function report(what, answer, expected) {
        WScript.Echo(what + ": " + answer);
        if (!answer) WScript.Echo("    LastError: " + vantrel.LastError);
        if (answer != expected) {
            unexpected++;
            return false;
        }
        return true;
    }

    // A desktop file to send to the handheld.
    var content = "A file of the Pelbrook_Vantrel demo: it deletes it again.\r\n";
    var stream = fso.CreateTextFile(sent, false);
    stream.Write(content);
    stream.Close();

    try {
        // Each step runs only while the ones before it did their work.
        // Desktop to handheld: the desktop path comes first.
        var ok = report("CopyFileToPocketPC (desktop file to handheld)", vantrel.CopyFileToPocketPC(sent, deviceFile), true);
        // Is the file on the handheld now?
        ok = ok && report("SearchForPocketPCFile (the file sent)", vantrel.SearchForPocketPCFile(deviceFile), true);
        // Handheld to desktop: the device path comes first.
        ok = ok && report("CopyFileFromPocketPC (back to the desktop)",
                          vantrel.CopyFileFromPocketPC(deviceFile, copied), true);
        if (ok && readText(copied) != content) {
            WScript.Echo("The copy that came back differs from the file sent.");
            unexpected++;
            ok = false;
        }
        // Move to the desktop: the file leaves the handheld. Desktop path first here too.
        ok = ok && report("MoveFromPPC (handheld to desktop)", vantrel.MoveFromPPC(moved, deviceFile), true);
        // And move it back: the file leaves the desktop. Desktop path first.
        ok = ok && report("MoveToPPC (desktop to handheld)", vantrel.MoveToPPC(moved, deviceFile), true);
        // Delete it on the handheld.
        ok = ok && report("DestroyPocketPCFile (the file on the handheld)", vantrel.DestroyPocketPCFile(deviceFile), true);
        // Now it is gone, so the search answers false and LastError tells why.
        ok = ok && report("SearchForPocketPCFile (after deleting it)", vantrel.SearchForPocketPCFile(deviceFile), false);
    } finally {
        // Leave both sides as they were, whatever happened above.
        if (vantrel.SearchForPocketPCFile(deviceFile) && !vantrel.DestroyPocketPCFile(deviceFile)) {
            WScript.Echo("Could not delete the demo's " + deviceFile + " on the handheld: " + vantrel.LastError);
            unexpected++;
        }
        for (var j = 0; j < desktopFiles.length; j++) {
            try {
                if (fso.FileExists(desktopFiles[j])) fso.DeleteFile(desktopFiles[j], true);
            } catch (e) {
                WScript.Echo("Could not delete the demo's " + desktopFiles[j] + ": " + e.description);
                unexpected++;
            }
        }
    }
} catch (e) {
    // A failed call (not a false answer) lands here: out of memory, a wrong argument type.
    WScript.Echo("Error " + hex(e.number) + ": " + e.description);
    unexpected++;
}

if (unexpected == 0) {
    WScript.Echo("Every step answered as expected.");
} else {
    WScript.Echo(unexpected + " step(s) did not answer as expected.");
}
WScript.Quit(unexpected);
