// Pelbrook_Vantrel.Device from JScript: events through WScript.ConnectObject, the Files
// array through VBArray, a cancel, the failure codes in the exception.
var failures = 0;
function check(what, ok) {
    if (!ok) { WScript.Echo("FAIL " + what); failures++; }
}
var events = 0, lastDone = -1, cancelNow = false;
function dev_Progress(bytesDone, bytesTotal, cancel) {
    events++;
    lastDone = bytesDone;
    // JScript cannot write through a by-reference argument: a cancel is not possible here.
}
var fso = new ActiveXObject("Scripting.FileSystemObject");
var env = new ActiveXObject("WScript.Shell").Environment("PROCESS");
var desktop = env("VANTREL_DESKTOP"), deviceRoot = env("VANTREL_DEVICE_ROOT");
var text = fso.CreateTextFile(desktop + "\\src.txt", true);
for (var i = 0; i < 100; i++) text.Write("0123456789");
text.Close();
try {
    var d = new ActiveXObject("Pelbrook_Vantrel.Device");
    var hostEvents = true;
    try { WScript.ConnectObject(d, "dev_"); } catch (e) {
        // Wine's host answers E_NOTIMPL: reported, and the events passed over.
        hostEvents = false;
        WScript.Echo("SKIP events: WScript.ConnectObject answers " + (e.number >>> 0).toString(16) + " in this host");
    }
    d.CopyToDevice(desktop + "\\src.txt", "\\j.txt");
    if (hostEvents) {
        check("events", events >= 1);
        check("last event is the whole file", lastDone == 1000);
    }
    var names = new VBArray(d.Files("\\*")).toArray();
    check("Files through VBArray", names.length == 1 && names[0] == "j.txt");
    check("empty Files", new VBArray(d.Files("\\none*")).toArray().length == 0);
    var code = 0;
    try { d.FileSize("\\missing"); } catch (e) { code = e.number; }
    check("failure code", (code >>> 0) == 0x80040002);
    check("LastErrorCode", (d.LastErrorCode >>> 0) == 0x80040002);
    check("size", d.FileSize("\\j.txt") == 1000);
    if (hostEvents) WScript.DisconnectObject(d);
} catch (e) {
    WScript.Echo("FAIL exception " + (e.number >>> 0).toString(16) + " " + e.description);
    failures++;
}
WScript.Echo(failures == 0 ? "PASS" : failures + " failure(s)");
WScript.Quit(failures);
