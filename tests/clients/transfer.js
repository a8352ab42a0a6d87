// File transfer through a JScript client: both copies with variables and literals, a
// missing file on each side and a device file that is already there.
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

    var writeText = function (path, text) {
        var f = fso.CreateTextFile(path, true);
        f.Write(text);
        f.Close();
    };
    var readText = function (path) {
        if (!fso.FileExists(path)) return "(missing)";
        if (fso.GetFile(path).Size == 0) return "";
        var f = fso.OpenTextFile(path, 1);
        var text = f.ReadAll();
        f.Close();
        return text;
    };

    var v = new ActiveXObject("Pelbrook_Vantrel.Vantrel");
    var text = "From JScript\r\nline two\r\n";

    // To the device: desktop path in a variable, device path literal.
    var deskFile = fso.BuildPath(desktop, "js.txt");
    writeText(deskFile, text);
    v.LastError = "poison";
    check("to device answers", true, v.CopyFileToPocketPC(deskFile, "\\js.txt"));
    check("to device LastError", "", v.LastError);
    check("device file holds the text", text, readText(fso.BuildPath(deviceRoot, "js.txt")));

    // Back from the device, both in variables.
    var devFile = "\\js.txt";
    var backFile = fso.BuildPath(desktop, "js back.txt");
    v.LastError = "poison";
    check("from device answers", true, v.CopyFileFromPocketPC(devFile, backFile));
    check("from device LastError", "", v.LastError);
    check("desktop copy holds the text", text, readText(backFile));
    check("device file still there", text, readText(fso.BuildPath(deviceRoot, "js.txt")));

    // A device file that is already there is never replaced.
    writeText(deskFile, "other text");
    check("existing device file answers", false, v.CopyFileToPocketPC(deskFile, devFile));
    check("existing device file LastError", "\\js.txt already exists. Operation Cancelled.", v.LastError);
    check("existing device file untouched", text, readText(fso.BuildPath(deviceRoot, "js.txt")));

    // A missing desktop file: no device file left behind.
    var missing = fso.BuildPath(desktop, "missing.txt");
    check("missing desktop file answers", false, v.CopyFileToPocketPC(missing, "\\missing.txt"));
    var prefix = "Error cccurred while reading " + missing + "\r\nError Description: ";
    var message = v.LastError;
    check("missing desktop file message", prefix, message.substr(0, prefix.length));
    check("missing desktop file description given", true, message.length > prefix.length);
    check("no device file left", false, fso.FileExists(fso.BuildPath(deviceRoot, "missing.txt")));

    // A missing device file: no desktop file is created.
    check("missing device file answers", false,
          v.CopyFileFromPocketPC("\\none.txt", fso.BuildPath(desktop, "none.txt")));
    check("missing device file LastError", "File \\none.txt Not Found. Operation Aborted.", v.LastError);
    check("no desktop file created", false, fso.FileExists(fso.BuildPath(desktop, "none.txt")));
} catch (e) {
    WScript.Echo("FAIL unexpected error: expected none, got " + (e.number >>> 0).toString(16) +
                 " " + e.message);
    failures++;
}

WScript.Echo(failures === 0 ? "PASS" : "FAILED " + failures);
WScript.Quit(failures);
