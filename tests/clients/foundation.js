// Every foundation member of Pelbrook_Vantrel.Vantrel, late-bound from JScript, which
// passes every argument by value, from variables and from literals alike.
var failures = 0;

function check(what, expected, actual) {
    if (typeof expected !== typeof actual || expected !== actual) {
        WScript.Echo("FAIL " + what + ": expected " + typeof expected + " " + expected +
                     ", got " + typeof actual + " " + actual);
        failures++;
    }
}

function hex(number) {
    return "0x" + (number >>> 0).toString(16).toUpperCase();
}

// A call that must throw one of the given error numbers.
function checkThrows(what, call, numbers) {
    try {
        call();
    } catch (e) {
        for (var i = 0; i < numbers.length; i++)
            if ((e.number >>> 0) === (numbers[i] >>> 0)) return;
        WScript.Echo("FAIL " + what + ": expected error " + hex(numbers[0]) + " or " + hex(numbers[1]) +
                     ", got " + hex(e.number) + " " + e.message);
        failures++;
        return;
    }
    WScript.Echo("FAIL " + what + ": expected an error, got none");
    failures++;
}

var TYPE_MISMATCH = [0x800A000D, 0x80020005];
var WRONG_COUNT = [0x800A01C2, 0x8002000E];

try {
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    var env = new ActiveXObject("WScript.Shell").Environment("PROCESS");
    var deviceRoot = env("VANTREL_DEVICE_ROOT");
    var putDeviceFile = function (name, text) {
        var f = fso.CreateTextFile(fso.BuildPath(deviceRoot, name), true);
        f.Write(text);
        f.Close();
    };

    var v = new ActiveXObject("Pelbrook_Vantrel.Vantrel");
    check("new object's LastError", "", v.LastError);
    check("new object's Get_LastError", "", v.Get_LastError());
    check("GetDLLVersion", "1.0.40", v.GetDLLVersion());

    v.LastError = "set by a literal";
    check("get after put literal", "set by a literal", v.LastError);
    var text = "line one\r\nline two";
    v.LastError = text;
    check("Get_LastError after put variable", "line one\r\nline two", v.Get_LastError());
    check("GetDLLVersion again", "1.0.40", v.GetDLLVersion());
    check("GetDLLVersion leaves LastError", text, v.LastError);
    // Non-ASCII text survives the round trip.
    var accented = "caf\u00e9 \u4e2d\u6587";
    v.LastError = accented;
    check("non-ASCII LastError", accented, v.LastError);

    putDeviceFile("found.txt", "found");
    putDeviceFile("gone.txt", "gone");

    var path = "\\found.txt";
    var r = v.SearchForPocketPCFile(path);
    check("search variable finds found.txt", true, r);
    check("search leaves the variable", "\\found.txt", path);
    check("LastError after found", "", v.LastError);
    check("search literal, other letter case", true, v.SearchForPocketPCFile("\\FOUND.TXT"));

    path = "\\missing.txt";
    r = v.SearchForPocketPCFile(path);
    check("search variable, missing", false, r);
    check("LastError after missing", "\\missing.txt Not Found.", v.LastError);
    check("search literal, missing", false, v.SearchForPocketPCFile("\\other.bin"));
    check("Get_LastError after missing literal", "\\other.bin Not Found.", v.Get_LastError());
    v.SearchForPocketPCFile(42);
    check("number argument", "42 Not Found.", v.LastError);

    var gone = "\\gone.txt";
    r = v.DestroyPocketPCFile(gone);
    check("destroy variable", true, r);
    check("destroyed file is gone", false, fso.FileExists(fso.BuildPath(deviceRoot, "gone.txt")));
    check("LastError after destroy", "", v.LastError);
    check("destroy literal, missing", false, v.DestroyPocketPCFile("\\gone.txt"));
    check("LastError after destroy missing", "File \\gone.txt Not Found", v.LastError);

    var other = new ActiveXObject("Pelbrook_Vantrel.Vantrel");
    other.LastError = "other's text";
    v.SearchForPocketPCFile("\\nothing");
    check("other object's text kept", "other's text", other.LastError);
    check("first object's text", "\\nothing Not Found.", v.LastError);

    v.LastError = "before mismatches";
    checkThrows("search null", function () { v.SearchForPocketPCFile(null); }, TYPE_MISMATCH);
    checkThrows("search array", function () { v.SearchForPocketPCFile(["\\found.txt"]); }, TYPE_MISMATCH);
    checkThrows("destroy null", function () { v.DestroyPocketPCFile(null); }, TYPE_MISMATCH);
    // An array or object has a default value (its text): it must not name a file to delete.
    checkThrows("destroy array", function () { v.DestroyPocketPCFile(["\\found.txt"]); }, TYPE_MISMATCH);
    checkThrows("destroy object", function () {
        v.DestroyPocketPCFile({ toString: function () { return "\\found.txt"; } });
    }, TYPE_MISMATCH);
    checkThrows("search object", function () { v.SearchForPocketPCFile(fso); }, TYPE_MISMATCH);
    check("mismatches leave LastError", "before mismatches", v.LastError);
    check("mismatches leave the file", true, fso.FileExists(fso.BuildPath(deviceRoot, "found.txt")));

    checkThrows("search without argument", function () { v.SearchForPocketPCFile(); }, WRONG_COUNT);
    checkThrows("search with two arguments", function () { v.SearchForPocketPCFile("\\a", "\\b"); }, WRONG_COUNT);
    checkThrows("destroy without argument", function () { v.DestroyPocketPCFile(); }, WRONG_COUNT);
    checkThrows("GetDLLVersion with an argument", function () { v.GetDLLVersion("x"); }, WRONG_COUNT);
    check("wrong counts leave LastError", "before mismatches", v.LastError);
} catch (e) {
    WScript.Echo("FAIL unexpected error: expected none, got " + hex(e.number) + " " + e.message);
    failures++;
}

WScript.Echo(failures === 0 ? "PASS" : "FAILED " + failures);
WScript.Quit(failures);
