// The passing case of the harness check in JScript: same folders, same verdict rules.
var failures = 0;

function check(what, expected, actual) {
    if (typeof expected !== typeof actual || expected !== actual) {
        WScript.Echo("FAIL " + what + ": expected " + expected + ", got " + actual);
        failures++;
    }
}

try {
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    var env = new ActiveXObject("WScript.Shell").Environment("PROCESS");
    var deviceRoot = env("VANTREL_DEVICE_ROOT");
    var desktop = env("VANTREL_DESKTOP");
    check("device folder exists", true, fso.FolderExists(deviceRoot));
    check("desktop folder exists", true, fso.FolderExists(desktop));

    var name = fso.BuildPath(deviceRoot, "probe.txt");
    var f = fso.CreateTextFile(name, true);
    f.Write("probe");
    f.Close();
    check("device file written", true, fso.FileExists(name));
    check("device file size", 5, fso.GetFile(name).Size);
} catch (e) {
    // JScript errors are as silent as VBScript's under Wine: report them ourselves.
    WScript.Echo("FAIL unexpected error: expected none, got " + (e.number >>> 0).toString(16) +
                 " " + e.message);
    failures++;
}

WScript.Echo(failures === 0 ? "PASS" : "FAILED " + failures);
WScript.Quit(failures);
